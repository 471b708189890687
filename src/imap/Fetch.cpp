#include "imap/Fetch.h"

#include "core/Try.h"
#include "imap/Store.h"
#include "imap/Transport.h"

#include <algorithm>
#include <cstdint>
#include <deque>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace imap {

namespace {

constexpr auto k_state = core::ErrorCode::MailboxStateInvalid;

// A large body buffer is touched once, front to back; on Linux, huge pages for it save tens of
// thousands of page faults per 64 MiB message (a hint only; nothing depends on it).
void advise_huge_pages([[maybe_unused]] std::string& buffer)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t k_huge = 2u << 20;
    if (buffer.capacity() < 4 * k_huge)
        return;
    auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    auto end = begin + buffer.capacity();
    auto first = (begin + k_huge - 1) & ~(k_huge - 1);
    auto last = end & ~(k_huge - 1);
    if (last > first)
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

core::Result<std::string> uid_range(std::uint32_t first, std::optional<std::uint32_t> last)
{
    if (first == 0)
        return std::unexpected(core::policy_key_error("imap.uid_range.zero"));
    if (!last)
        return std::to_string(first) + ":*";
    if (*last == 0)
        return std::unexpected(core::policy_key_error("imap.uid_range.zero"));
    if (*last < first)
        return std::unexpected(core::policy_key_error("imap.uid_range.inverted"));
    return std::to_string(first) + ":" + std::to_string(*last);
}

const FetchedSection* find_section(const FetchRecord& r, SectionText text)
{
    auto it = std::find_if(r.sections.begin(), r.sections.end(),
        [&](const FetchedSection& s) { return s.section.path.empty() && s.section.text == text; });
    return it == r.sections.end() ? nullptr : &*it;
}

asio::awaitable<core::Result<FetchRecord>> fetch_uid_items(
    ImapSession& session, std::uint32_t uid, std::string_view items, std::string_view phase, CommandLimits limits)
{
    auto uid_text = CO_TRY(uid_to_string(uid));
    std::string command = "UID FETCH " + uid_text + " ";
    command += items;
    auto fetched
        = co_await imap_run_command(session, std::move(command), session.command_timeout, phase, k_state, limits);
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    auto& responses = *fetched;
    for (auto& record : responses.fetches) {
        if (record.uid == uid)
            co_return std::move(record);
    }
    co_return std::unexpected(imap_key_error(k_state, phase, ".uid_not_returned"));
}

// One chunk request on the wire, answered in the order sent.
struct ChunkRequest {
    std::string tag;
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Checks one chunk's answer against the request and appends it. A whole message without an
// origin is taken only for the first chunk.
core::Result<void> take_piece(const FetchRecord& record, std::size_t offset, std::size_t size, std::string& body)
{
    const FetchedSection* piece = find_section(record, SectionText::None);
    if (!piece)
        return std::unexpected(core::mail_error(k_state, "imap.fetch_body.no_body_returned"));
    const std::size_t missing = size - offset;
    if (!piece->origin) {
        if (offset == 0 && piece->data.size() == size) {
            body.append(piece->data);
            return {};
        }
        return std::unexpected(core::mail_error(k_state, "imap.fetch_body.partial_origin_missing"));
    }
    if (offset > UINT32_MAX || *piece->origin != offset)
        return std::unexpected(core::mail_error(k_state, "imap.fetch_body.partial_origin_mismatch"));
    if (piece->data.empty() || piece->data.size() > missing)
        return std::unexpected(core::mail_error(k_state, "imap.fetch_body.partial_size_invalid"));
    body.append(piece->data);
    return {};
}

const FetchRecord* record_of(const CommandResponses& responses, std::uint32_t uid)
{
    for (const auto& record : responses.fetches)
        if (record.uid == uid)
            return &record;
    return nullptr;
}

// The chunks of the body, pipelined: up to k_body_chunks_in_flight requests are on the wire, so
// the server always has the next one queued; answers are taken strictly in order.
// After a piece shorter than asked (or a whole message) the answers already asked for no longer
// fit; they are read and dropped, and asking resumes where the body ends. The reader holds at
// most one answer and what arrived of the next, so memory stays bounded by the chunk.
asio::awaitable<core::Result<void>> fetch_chunks(
    ImapSession& session, std::uint32_t uid, std::size_t size, std::string& body)
{
    constexpr std::string_view phase = "fetch_body_chunk";
    constexpr std::size_t k_line_room = 1u << 20;
    const std::string fetch_prefix = " UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[]<";
    ExchangeGuard guard(session);
    auto& c = session.connection;
    // Every answer may be as large as the message (a server that ignores the partial range).
    c.read_budget
        = size * k_body_chunks_in_flight + k_line_room * (size / k_body_chunk_bytes + 1 + k_body_chunks_in_flight);
    std::deque<ChunkRequest> in_flight;
    std::size_t next_offset = 0;
    core::Result<void> result; // the first failure; answers still on the wire are read and dropped
    bool in_step = true;
    while (!in_flight.empty() || (result && body.size() < size)) {
        if (result) {
            policy::StepDeadline deadline(*c.stream, session.command_timeout);
            while (body.size() < size && next_offset < size && in_flight.size() < k_body_chunks_in_flight) {
                ChunkRequest request { next_tag(c), next_offset,
                    std::min<std::size_t>(size - next_offset, k_body_chunk_bytes) };
                std::string line = request.tag + fetch_prefix + std::to_string(request.offset) + "."
                    + std::to_string(request.length) + ">)\r\n";
                auto written = co_await write_bytes(c, line);
                if (!written) {
                    in_step = false;
                    result = std::unexpected(deadline.expired()
                            ? imap_timeout_error(phase)
                            : map_imap_error(std::move(written.error()), phase, k_state));
                    break;
                }
                next_offset += request.length;
                in_flight.push_back(std::move(request));
            }
        }
        if (!in_step)
            break;
        ChunkRequest request = std::move(in_flight.front());
        in_flight.pop_front();
        const bool current = result && body.size() < size && request.offset == body.size();
        // A literal may not exceed the bytes still missing (a dropped answer: the message).
        c.reader.set_limits(ResponseLimits { k_line_room, current ? size - body.size() : size });
        CollectOutcome done;
        {
            policy::StepDeadline deadline(*c.stream, session.command_timeout);
            done = co_await collect_to_completion(c, request.tag, phase, k_state);
            if (!done.in_step && deadline.expired())
                done.result = std::unexpected(imap_timeout_error(phase));
        }
        if (!done.in_step)
            in_step = false;
        if (!done.result) {
            if (result)
                result = std::unexpected(std::move(done.result.error()));
            if (!in_step)
                break;
            continue;
        }
        if (!current)
            continue;
        if (const FetchRecord* record = record_of(*done.result, uid); !record)
            result = std::unexpected(imap_key_error(k_state, phase, ".uid_not_returned"));
        else
            result = take_piece(*record, request.offset, size, body);
        if (result && body.size() < request.offset + request.length)
            next_offset = body.size();
    }
    c.reader.set_limits(ResponseLimits {});
    c.read_budget = SIZE_MAX;
    if (in_step && in_flight.empty())
        guard.in_step();
    co_return result;
}

} // namespace

namespace {

// UID FETCH of the metadata items for a range or set text already checked.
asio::awaitable<core::Result<std::vector<FetchedMetadata>>> fetch_metadata_of(
    ImapSession& session, std::string uids, std::optional<std::uint64_t> changed_since)
{
    bool condstore = session.capabilities.condstore;
    std::string command = "UID FETCH " + uids + " (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER]";
    if (condstore)
        command += " MODSEQ";
    command += ")";
    if (condstore && changed_since)
        command += " (CHANGEDSINCE " + std::to_string(*changed_since) + ")";
    auto r1_
        = co_await imap_run_command(session, std::move(command), session.command_timeout, "fetch_metadata", k_state);
    if (!r1_)
        co_return std::unexpected(std::move(r1_.error()));
    auto responses = std::move(*r1_);
    std::vector<FetchedMetadata> out;
    out.reserve(responses.fetches.size());
    for (auto& record : responses.fetches) {
        if (!record.uid)
            continue;
        FetchedMetadata m;
        m.uid = *record.uid;
        m.size = record.size.value_or(0);
        m.internal_date = record.internal_date;
        m.flags = std::move(record.flags);
        m.modseq = condstore ? record.modseq : std::nullopt;
        const FetchedSection* header = find_section(record, SectionText::Header);
        if (!header)
            header = find_section(record, SectionText::None);
        if (header)
            m.header = cut_header_block(header->data);
        out.push_back(std::move(m));
    }
    co_return out;
}

} // namespace

asio::awaitable<core::Result<std::vector<FetchedMetadata>>> imap_fetch_metadata(ImapSession& session,
    std::uint32_t first_uid, std::optional<std::uint32_t> last_uid, std::optional<std::uint64_t> changed_since)
{
    CO_TRY(ensure_mailbox_selected(session));
    auto range = CO_TRY(uid_range(first_uid, last_uid));
    co_return co_await fetch_metadata_of(session, std::move(range), changed_since);
}

asio::awaitable<core::Result<std::vector<FetchedMetadata>>> imap_fetch_metadata_uids(
    ImapSession& session, std::vector<std::uint32_t> uids)
{
    CO_TRY(ensure_mailbox_selected(session));
    auto set = CO_TRY(uid_set_text(std::move(uids)));
    co_return co_await fetch_metadata_of(session, std::move(set), std::nullopt);
}

asio::awaitable<core::Result<FetchRecord>> imap_fetch_uid_items(
    ImapSession& session, std::uint32_t uid, std::string_view items, std::string_view phase)
{
    co_return co_await fetch_uid_items(session, uid, items, phase, {});
}

asio::awaitable<core::Result<std::string>> imap_fetch_body(ImapSession& session, std::uint32_t uid)
{
    CO_TRY(ensure_mailbox_selected(session));
    // The size probe carries no body; a small bound keeps a hostile answer from growing memory.
    CommandLimits probe_limits { .max_line = 1u << 20, .max_literal = 1u << 20, .max_total = 8u << 20 };
    auto r2_ = co_await fetch_uid_items(session, uid, "(UID RFC822.SIZE)", "fetch_body_size", probe_limits);
    if (!r2_)
        co_return std::unexpected(std::move(r2_.error()));
    auto probe = std::move(*r2_);
    if (!probe.size)
        co_return std::unexpected(core::mail_error(k_state, "imap.fetch_body.size_not_returned"));
    std::size_t size = *probe.size;
    if (size == 0)
        co_return std::unexpected(core::mail_error(k_state, "imap.fetch_body.empty_message"));
    if (size > k_max_message_bytes)
        co_return std::unexpected(
            core::mail_error(core::ErrorCode::MimeLimitExceeded, "imap.fetch_body.over_max_message_bytes"));
    std::string body;
    body.reserve(size);
    advise_huge_pages(body);
    auto fetched = co_await fetch_chunks(session, uid, size, body);
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    co_return body;
}

} // namespace imap
