// Server message listing (module mail_ops): the header blocks of the folder's last W UIDs become
// summaries, sorted newest first by their Date header, and the newest `limit` are returned. The
// attachment mark comes from each message's BODYSTRUCTURE, as a header block cannot show one.
#include "mailops/MailOps.h"

#include "core/Utf8.h"
#include "imap/Commands.h"
#include "mime/Parse.h"

#include <algorithm>

namespace mailops {

namespace {

MessageSummary summary_from_entry(imap::FetchedMetadata& entry, std::uint32_t uid_validity)
{
    MessageSummary s;
    s.uid = entry.uid;
    s.uid_validity = uid_validity;
    set_summary_flags(s, entry.flags);
    s.size_bytes = entry.size;
    auto parsed = mime::parse_message(std::string_view(entry.header));
    // UID, flags and size are already set here, so an unreadable header still gives a usable row.
    // The server's internal date stands in for the Date header to give the row its place in the
    // sort.
    if (!parsed) {
        s.unreadable = true;
        s.date_unix = entry.internal_date;
        return s;
    }
    s.subject = std::move(parsed->subject);
    if (!parsed->from.empty())
        s.from = parsed->from.front().canonical_display;
    else if (parsed->sender)
        s.from = parsed->sender->canonical_display;
    for (auto& a : parsed->to)
        s.to.push_back(std::move(a.canonical_display));
    if (parsed->date)
        s.date_unix = parsed->date->to_unix();
    s.message_id = std::move(parsed->message_id);
    // The parsed header's attachments count only when the server sent no structure; otherwise the
    // structure alone decides.
    if (entry.structure) {
        s.has_attachments = structure_has_attachments(*entry.structure);
    } else {
        for (const auto& a : parsed->attachments)
            s.has_attachments = s.has_attachments || !a.inline_;
    }
    return s;
}

bool named_parameter(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name)
{
    // "filename", or its RFC 2231 forms ("filename*", "filename*0", "filename*0*").
    return std::any_of(params.begin(), params.end(), [&](const auto& p) {
        std::string_view key = p.first;
        // The size test comes first, so the index never runs past the key. "filename*0*" matches
        // "filename", while "filenames" does not, as its next character is "s".
        return key.starts_with(name) && (key.size() == name.size() || key[name.size()] == '*');
    });
}

// An id of only brackets and white space counts as none: " < > " is trimmed to "< >", loses its
// brackets, and the space left over is trimmed to nothing.
bool has_content_id(const std::optional<std::string>& id)
{
    if (!id)
        return false;
    std::string_view v = core::trim_unicode_white_space(*id);
    while (!v.empty() && (v.front() == '<' || v.front() == '>'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == '<' || v.back() == '>'))
        v.remove_suffix(1);
    return !core::trim_unicode_white_space(v).empty();
}

bool part_has_attachments(const imap::BodyPart& part, int depth)
{
    // The nesting comes from the server's reply, so the bound keeps the recursion finite in stack
    // use. Parts below level 64 count as having no attachment.
    if (depth > 64)
        return false;
    if (part.type != "multipart") {
        const bool filename
            = named_parameter(part.disposition_params, "filename") || named_parameter(part.params, "name");
        // A part counts when it would be listed and is not inline; the content id goes into the
        // inline test because it can affect that answer.
        if (mime::part_is_listed(part.type, part.disposition, filename)
            && !mime::attachment_is_inline(part.disposition, has_content_id(part.id)))
            return true;
    }
    // A multipart's parts and an encapsulated message's body are listed too.
    return std::any_of(part.parts.begin(), part.parts.end(),
        [&](const imap::BodyPart& child) { return part_has_attachments(child, depth + 1); });
}

} // namespace

bool structure_has_attachments(const imap::BodyPart& structure)
{
    return part_has_attachments(structure, 0);
}

std::vector<MessageSummary> summaries_from_metadata(std::vector<imap::FetchedMetadata> entries, std::uint32_t uid_validity)
{
    std::vector<MessageSummary> out;
    out.reserve(entries.size());
    for (auto& entry : entries)
        out.push_back(summary_from_entry(entry, uid_validity));
    // A missing date sorts as 0, behind all dates after 1970. Equal dates fall back to the higher
    // UID first, since a folder hands out UIDs in rising order.
    std::stable_sort(out.begin(), out.end(), [](const MessageSummary& a, const MessageSummary& b) {
        const auto da = a.date_unix.value_or(0);
        const auto db = b.date_unix.value_or(0);
        if (da != db)
            return da > db;
        return a.uid > b.uid;
    });
    return out;
}

asio::awaitable<core::Result<ServerListing>> list_folder_from_server(
    ImapTarget target, std::string mailbox, std::uint32_t limit)
{
    auto opened = co_await open_imap_session(target);
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    imap::ImapSession session = std::move(*opened);
    core::Result<ServerListing> result;
    auto selected = co_await imap::imap_select(session, std::move(mailbox));
    if (!selected) {
        result = std::unexpected(std::move(selected.error()));
    } else {
        // An empty folder still has its UIDVALIDITY: the first mail into it is new mail.
        result = ServerListing { selected->uid_validity, {} };
    }
    if (selected && selected->exists > 0) {
        // The window is four times the limit, held between 50 and 2000: limit 10 gives 50, 100
        // gives 400, 600 gives 2000. Limits above 1073741823 are caught first because 4 * limit
        // would wrap in 32 bits; 1073741824 would become 0 and end up as 50.
        const std::uint32_t window
            = limit > 1073741823u ? 2000u : std::min<std::uint32_t>(std::max<std::uint32_t>(4 * limit, 50), 2000);
        // With uid_next 1000 and a window of 400 the fetch starts at 600, covering UIDs 600 to
        // 999. When the window reaches past the start, the comparison avoids an unsigned wrap and
        // the result is raised to 1, the lowest valid UID.
        const std::uint32_t start
            = std::max<std::uint32_t>(1, selected->uid_next > window ? selected->uid_next - window : 0);
        auto fetched = co_await imap::imap_fetch_metadata(session, start, std::nullopt);
        if (!fetched) {
            result = std::unexpected(std::move(fetched.error()));
        } else {
            auto summaries = summaries_from_metadata(std::move(*fetched), selected->uid_validity);
            // The cut must follow the sort: it drops the oldest by date, which need not be the
            // lowest UIDs.
            if (summaries.size() > limit)
                summaries.resize(limit);
            result->messages = std::move(summaries);
        }
    }
    // Reached after a failed select or fetch as well, so an opened session is logged out on each
    // of these paths. The outcome is already settled, and a failed logout does not change it.
    auto dropped = co_await imap::imap_logout(session);
    (void)dropped;
    co_return result;
}

asio::awaitable<core::Result<std::vector<MessageSummary>>> list_messages_from_server(
    ImapTarget target, std::string mailbox, std::uint32_t limit)
{
    auto listed = co_await list_folder_from_server(std::move(target), std::move(mailbox), limit);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    // The listing's own UIDVALIDITY is dropped here, but each summary still carries it.
    co_return std::move(listed->messages);
}

} // namespace mailops
