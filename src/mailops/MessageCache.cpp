// Module message_cache: fetched messages into stored rows (Message-ID normalised, a name-based
// thread id, body texts, attachment flag), the look-up by folder and UID, the local full-text
// search over the store's index and the summaries built from stored rows.
#include "mailops/Caches.h"

#include "core/Log.h"
#include "core/Utf8.h"
#include "store/RecordSql.h"
#include "store/Search.h"

#include <openssl/evp.h>

#include <array>

namespace mailops {

namespace {

constexpr std::string_view k_message_cache_target = "penumbrix_mail_desktop::message_cache";

// Namespace of the name-based thread ids.
constexpr core::UuidBytes k_thread_namespace { 0x9f, 0x2b, 0x7c, 0x41, 0x5e, 0x88, 0x4a, 0x6d, 0x9c, 0x13, 0x7e,
    0x52, 0xa0, 0xb4, 0xd6, 0xe1 };

// RFC 4122 §4.3: SHA-1 over namespace and name, version 5, RFC 4122 variant.
core::UuidBytes uuid_v5(const core::UuidBytes& ns, std::string_view name)
{
    // The same namespace and name give the same id, so a message's thread id can be computed
    // without looking up the rest of the thread. SHA-1 yields 20 bytes; the first 16 become the
    // id.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, ns.data(), ns.size());
    EVP_DigestUpdate(ctx, name.data(), name.size());
    EVP_DigestFinal_ex(ctx, digest.data(), &size);
    EVP_MD_CTX_free(ctx);
    core::UuidBytes out {};
    std::copy_n(digest.begin(), out.size(), out.begin());
    // The upper four bits become the version and the lower four stay: 0xa7 turns into 0x57. In
    // byte 8 the top two bits become the variant: 0xe9 turns into 0xa9.
    out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x50);
    out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
    return out;
}

std::string thread_root(const mime::ParsedMessage& parsed, const core::UuidBytes& mailbox_id, std::uint32_t uid)
{
    // The first reference is normally the oldest ancestor, so a conversation shares one root: a
    // message with Message-ID a@x and a later reply with References a@x, b@x both yield "a@x".
    // In-Reply-To serves when there are no references, the message's own id when it has neither.
    std::optional<std::string_view> candidate;
    if (!parsed.references.empty())
        candidate = parsed.references.front();
    else if (parsed.in_reply_to)
        candidate = *parsed.in_reply_to;
    else if (parsed.message_id)
        candidate = *parsed.message_id;
    if (candidate) {
        auto trimmed = core::trim_unicode_white_space(*candidate);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    // Also reached when the chosen header is blank; the next header is not tried then. Folder id
    // and UID keep unrelated messages without ids out of one common thread, and the same message
    // fetched again from the folder gets the same root.
    return core::uuid_format(mailbox_id) + ":" + std::to_string(uid);
}

std::optional<std::string> normalised_message_id(const std::optional<std::string>& raw)
{
    if (!raw)
        return std::nullopt;
    auto trimmed = core::trim_unicode_white_space(*raw);
    if (trimmed.empty())
        return std::nullopt;
    // Ids are stored with angle brackets so that both spellings end up alike: a@x becomes <a@x>,
    // and <a@x> stays. summary_from_cached_row strips the brackets again.
    if (trimmed.front() == '<' && trimmed.back() == '>')
        return std::string(trimmed);
    return "<" + std::string(trimmed) + ">";
}

std::string error_text(const core::MailError& error)
{
    return core::mail_error_debug(error);
}

} // namespace

namespace {

store::Message message_row(const core::UuidBytes& account_id, const core::UuidBytes& mailbox_id, std::uint32_t uid,
    const mime::ParsedMessage& parsed, core::Flags flags, std::int64_t time)
{
    store::Message m;
    // The id is random, so two rows built from the same message differ in it;
    // message_cache_remember has to level it before comparing.
    m.id = core::uuid_v4_bytes();
    m.account_id = account_id;
    m.mailbox_id = mailbox_id;
    m.remote_uid = uid;
    m.message_id_header = normalised_message_id(parsed.message_id);
    m.thread_id = uuid_v5(k_thread_namespace, thread_root(parsed, mailbox_id, uid));
    m.subject = parsed.subject;
    // Only the first From address is kept; Sender steps in when From is empty.
    if (!parsed.from.empty())
        m.sender = parsed.from.front();
    else if (parsed.sender)
        m.sender = parsed.sender;
    m.to = parsed.to;
    m.cc = parsed.cc;
    m.bcc = parsed.bcc;
    m.reply_to = parsed.reply_to;
    m.references = parsed.references;
    m.in_reply_to = parsed.in_reply_to;
    if (parsed.date)
        m.date_sent = parsed.date->to_unix();
    // The caller's one time fills all three fields. date_sent stays empty without a Date header,
    // and summaries then fall back to date_received.
    m.date_received = time;
    m.created_at = time;
    m.updated_at = time;
    m.flags = std::move(flags);
    m.size_bytes = parsed.size_bytes;
    // Inline parts do not count: a message with only an embedded logo is stored as having no
    // attachments; add a PDF that is not inline and the flag is set.
    for (const auto& a : parsed.attachments)
        m.has_attachments = m.has_attachments || !a.inline_;
    return m;
}

bool upsert_row(store::MessageStore& messages, const store::Message& m)
{
    auto written = messages.upsert(m);
    if (!written) {
        core::log_warn(k_message_cache_target, "message_cache.remember_failed", { { "error", error_text(written.error()) } });
        return false;
    }
    return true;
}

} // namespace

bool message_cache_remember(store::MessageStore& messages, const core::UuidBytes& account_id,
    const core::UuidBytes& mailbox_id, std::uint32_t uid, const mime::ParsedMessage& parsed, core::Flags flags,
    bool body_was_encrypted, std::int64_t time)
{
    // Turned away before a row is built, so the headers are not stored either. False means "not
    // stored" here, just as it does after a failed write.
    if (body_was_encrypted) {
        core::log_debug(k_message_cache_target, "message_cache.skipped_encrypted_body");
        return false;
    }
    store::Message row = message_cache_row(account_id, mailbox_id, uid, parsed, std::move(flags), time, nullptr);
    if (auto stored = message_cache_find_by_uid(messages, mailbox_id, uid)) {
        // A message opened again is mostly stored as it is: the rewrite would seal every field again
        // and index the whole body once more. Only the times of the first storing differ then.
        stored->id = row.id;
        stored->date_received = row.date_received;
        stored->created_at = row.created_at;
        stored->updated_at = row.updated_at;
        // The stored copy has taken over the new id and times, so equality looks at everything
        // else, such as flags, addresses and body. On a match the altered copy is dropped and the
        // database row keeps its own id and times. One differing flag is enough for the full write
        // below, which also serves a message not found in the store.
        if (*stored == row) {
            core::log_debug(k_message_cache_target, "message_cache.unchanged");
            return true;
        }
    }
    return upsert_row(messages, row);
}

void message_cache_set_flags(store::MessageStore& messages, const core::UuidBytes& mailbox_id, std::uint32_t uid,
    bool seen, bool flagged, bool answered, std::int64_t now)
{
    auto stored = message_cache_find_by_uid(messages, mailbox_id, uid);
    if (!stored)
        return;
    // Equal flags end here, so nothing is written and updated_at keeps its value. Draft and
    // deleted are neither compared nor changed.
    if (stored->flags.seen == seen && stored->flags.flagged == flagged && stored->flags.answered == answered)
        return;
    stored->flags.seen = seen;
    stored->flags.flagged = flagged;
    stored->flags.answered = answered;
    stored->updated_at = now;
    if (auto written = messages.upsert(*stored); !written)
        core::log_warn(k_message_cache_target, "message_cache.flags_not_stored", { { "error", error_text(written.error()) } });
}

std::string not_downloaded_text(const core::MailError& cause)
{
    return "This message could not be downloaded from the server. " + cause.message;
}

store::Message message_cache_row(const core::UuidBytes& account_id, const core::UuidBytes& mailbox_id,
    std::uint32_t uid, const mime::ParsedMessage& parsed, core::Flags flags, std::int64_t time,
    const core::MailError* not_downloaded)
{
    store::Message m = message_row(account_id, mailbox_id, uid, parsed, std::move(flags), time);
    // The pointer selects the kind of row. Null means the parsed message is complete; otherwise
    // its headers are kept and the body becomes a sentence naming the cause. The Failed state is
    // what tells that sentence from a real message text.
    if (not_downloaded) {
        m.body_state = store::BodyState::Failed;
        m.body = store::MessageBody { not_downloaded_text(*not_downloaded), std::nullopt };
        core::log_warn(k_message_cache_target, "message_cache.kept_not_downloaded",
            { { "uid", std::to_string(uid) }, { "error", error_text(*not_downloaded) } });
    } else {
        m.body_state = store::BodyState::Downloaded;
        m.body = store::MessageBody { parsed.text, parsed.sanitized_html };
    }
    return m;
}

std::optional<store::MessageMatch> message_cache_write(
    store::MessageStore& messages, store::DbLock& connection, const store::Message& row)
{
    // Works on the connection the caller passes instead of taking the lock here, so a caller can
    // write several rows under one lock. A failure is logged and leaves the caller with no match.
    auto written = messages.write_row(connection, row);
    if (!written) {
        core::log_warn(k_message_cache_target, "message_cache.remember_failed", { { "error", error_text(written.error()) } });
        return std::nullopt;
    }
    return written->second;
}

bool message_cache_remember_not_downloaded(store::MessageStore& messages, const core::UuidBytes& account_id,
    const core::UuidBytes& mailbox_id, std::uint32_t uid, const mime::ParsedMessage& headers, core::Flags flags,
    std::int64_t time, const core::MailError& cause)
{
    return upsert_row(messages, message_cache_row(account_id, mailbox_id, uid, headers, std::move(flags), time, &cause));
}

std::optional<store::Message> message_cache_find_by_uid(
    store::MessageStore& messages, const core::UuidBytes& mailbox_id, std::uint32_t uid)
{
    std::string sql = "SELECT ";
    sql += store::k_message_columns;
    // Rows marked as deleted are not found, so to callers such a message counts as not stored.
    sql += " FROM messages WHERE mailbox_id = ?1 AND remote_uid = ?2 AND deleted_at IS NULL";
    // The lambda gives TRY a Result to return from, so errors of preparing and reading meet in one
    // log line below. The guard is declared before the statement and therefore outlives it: the
    // statement is destroyed while the lock is still held, and the lock is released before the
    // logging.
    auto found = [&]() -> core::Result<std::vector<store::Message>> {
        auto guard = messages.database().lock();
        auto stmt = TRY(store::detail::prepare_query(guard, "messages", sql, [&](store::Statement& query) {
            return store::detail::Binder(query).text(core::uuid_format(mailbox_id)).integer(uid).result();
        }));
        return messages.collect_rows(stmt);
    }();
    if (!found) {
        core::log_warn(k_message_cache_target, "message_cache.find_by_uid_failed", { { "error", error_text(found.error()) } });
        return std::nullopt;
    }
    if (found->empty())
        return std::nullopt;
    return std::move(found->front());
}

core::Result<std::vector<MessageSummary>> message_cache_search(store::MessageStore& messages,
    const core::UuidBytes& account_id, const core::UuidBytes& mailbox_id, std::uint32_t uid_validity,
    std::string_view query, const SearchFilters& filters, std::uint32_t limit)
{
    auto trimmed = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text)
            return std::nullopt;
        auto t = core::trim_unicode_white_space(*text);
        if (t.empty())
            return std::nullopt;
        return std::string(t);
    };
    store::SearchQuery q;
    q.account_id = account_id;
    q.mailbox_id = mailbox_id;
    q.text = std::string(core::trim_unicode_white_space(query));
    q.sender = trimmed(filters.sender);
    q.recipient = trimmed(filters.recipient);
    q.earliest = filters.date_from;
    q.latest = filters.date_to;
    q.limit = limit;
    // A search without any criterion answers with an empty list instead of the whole folder. Blank
    // filters were reduced to none above, so a sender of two spaces alone ends here too.
    if (q.text.empty() && !q.sender && !q.recipient && !q.earliest && !q.latest)
        return std::vector<MessageSummary> {};
    auto found = TRY(messages.search_summaries(q));
    std::vector<MessageSummary> out;
    out.reserve(found.size());
    for (auto& message : found) {
        // Each hit carries its own result: an unreadable row is logged and left out, so the list
        // can be shorter than the number of hits. Only a failure of the search as a whole is
        // returned as an error.
        if (!message) {
            core::log_warn(
                k_message_cache_target, "message_cache.search_row_missing", { { "error", error_text(message.error()) } });
            continue;
        }
        out.push_back(summary_from_cached_row(std::move(*message), uid_validity));
    }
    return out;
}

void set_summary_flags(MessageSummary& summary, const core::Flags& flags)
{
    summary.seen = flags.seen;
    summary.flagged = flags.flagged;
    summary.answered = flags.answered;
    summary.draft = flags.draft;
    summary.deleted = flags.deleted;
}

MessageSummary summary_from_cached_row(store::Message&& message, std::uint32_t uid_validity)
{
    MessageSummary s;
    // 0 is not a valid IMAP UID, so it marks a row without one; validate_bulk_selection refuses
    // it.
    s.uid = message.remote_uid.value_or(0);
    // Taken from the caller as it is, not from the row, so it must be the value that belongs to
    // the folder's stored UIDs.
    s.uid_validity = uid_validity;
    s.subject = std::move(message.subject);
    if (message.sender)
        s.from = std::move(message.sender->canonical_display);
    s.to.reserve(message.to.size());
    for (auto& a : message.to)
        s.to.push_back(std::move(a.canonical_display));
    s.date_unix = message.date_sent.value_or(message.date_received);
    if (message.message_id_header) {
        std::string_view id = *message.message_id_header;
        while (!id.empty() && id.front() == '<')
            id.remove_prefix(1);
        while (!id.empty() && id.back() == '>')
            id.remove_suffix(1);
        s.message_id = std::string(id);
    }
    set_summary_flags(s, message.flags);
    s.size_bytes = message.size_bytes;
    s.has_attachments = message.has_attachments;
    return s;
}

} // namespace mailops
