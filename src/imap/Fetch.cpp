#include "imap/Fetch.h"

#include "core/Log.h"
#include "core/Try.h"
#include "imap/Store.h"
#include "imap/Texts.h"
#include "imap/Transport.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace imap {

namespace {

constexpr auto k_fetch_state = core::ErrorCode::MailboxStateInvalid;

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
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.uid_range.zero"));
    if (!last)
        return std::to_string(first) + ":*";
    if (*last == 0)
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.uid_range.zero"));
    if (*last < first)
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.uid_range.inverted"));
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
        = co_await imap_run_command(session, std::move(command), session.command_timeout, phase, k_fetch_state, limits);
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    auto& responses = *fetched;
    for (auto& record : responses.fetches) {
        if (record.uid == uid)
            co_return std::move(record);
    }
    co_return std::unexpected(imap_key_error(k_fetch_state, phase, ".uid_not_returned"));
}

// One chunk request on the wire and what has come back for it. Answers are matched to requests
// by UID and section origin (RFC 3501 §7.4.2 "BODY[<section>]<<origin>>"), not by arrival order:
// Dovecot answers a pipelined batch with all the data first and the tagged completions after it.
struct ChunkSlot {
    std::string tag;
    std::size_t offset = 0;
    std::size_t length = 0;
    /// Its tagged completion arrived.
    bool completed = false;
    /// Its data was appended to the body (or dropped as not needed).
    bool consumed = false;
    /// Asked beyond a piece that came back short: its answer no longer fits and is dropped.
    bool stale = false;
    std::optional<std::string> piece;
};

// The pipelined chunk reader of one body. Up to k_body_chunks_in_flight requests are on the
// wire. RFC822.SIZE is a hint, not the truth: the requests cover the announced size plus one
// byte, so a correct size ends with a piece shorter than asked; a piece that comes back as long
// as asked past the announced size means the server under-reported it, and reading goes on. A
// piece shorter than asked before the announced size is asked again from where it ended (a
// server may cut pieces); an empty answer to that request ends the body (the size was announced
// too large). Any other empty piece before the announced size fails the fetch: the body was cut
// short, and a later attempt may get it whole.
// A server may send FETCH data unasked (RFC 3501 §7): a piece answered again with the bytes
// already received is ignored. A server that ignores the range and answers with the whole
// BODY[] (no origin) gives the body at once when its length is the announced size.
class ChunkPipeline {
public:
    ChunkPipeline(ImapSession& session, std::uint32_t uid, std::size_t size, std::string& body)
        : m_session(session)
        , m_uid(uid)
        , m_size(size)
        , m_body(body)
        , m_fetch_prefix(" UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[]<")
    {
    }

    // Runs to the end of the body or the first failure; the answers still on the wire are read
    // and dropped. False when the stream ended out of step.
    asio::awaitable<bool> run()
    {
        while (!m_slots.empty() || wants_more()) {
            co_await ask();
            if (!m_in_step)
                co_return false;
            if (m_slots.empty())
                continue;
            co_await read_one();
            if (!m_in_step)
                co_return false;
            consume_ready();
            check_unanswered();
            while (!m_slots.empty() && m_slots.front().completed
                && (m_slots.front().consumed || m_slots.front().stale || !wants_more()))
                m_slots.pop_front();
        }
        co_return true;
    }

    core::Result<void>& result() { return m_result; }
    bool ended() const { return m_ended; }

private:
    static constexpr std::string_view k_phase = "fetch_body_chunk";
    static constexpr std::size_t k_line_room = 1u << 20;

    bool wants_more() const { return m_result && !m_ended; }

    void fail(core::MailError error)
    {
        if (m_result)
            m_result = std::unexpected(std::move(error));
    }

    // The extent the requests cover without evidence: the announced size and one byte more.
    std::size_t planned_end() const { return m_size + 1; }

    bool may_ask() const
    {
        if (!wants_more() || (m_blocked && !m_slots.empty()) || m_slots.size() >= k_body_chunks_in_flight)
            return false;
        // Past the planned extent one request at a time: only an under-reporting server gets here.
        return m_next_offset < planned_end() || m_slots.empty();
    }

    asio::awaitable<void> ask()
    {
        auto& c = m_session.connection;
        policy::StepDeadline deadline(*c.stream, m_session.command_timeout);
        while (may_ask()) {
            if (m_next_offset > k_max_message_bytes) {
                fail(refusal(core::ErrorCode::MimeLimitExceeded, "imap.fetch_body.over_max_message_bytes"));
                break;
            }
            std::size_t length = m_next_offset < planned_end()
                ? std::min<std::size_t>(planned_end() - m_next_offset, k_body_chunk_bytes)
                : k_body_chunk_bytes;
            if (m_next_offset >= planned_end())
                c.read_budget += length + k_line_room;
            ChunkSlot slot;
            slot.tag = next_tag(c);
            slot.offset = m_next_offset;
            slot.length = length;
            std::string line = slot.tag + m_fetch_prefix + std::to_string(slot.offset) + "."
                + std::to_string(slot.length) + ">)\r\n";
            auto written = co_await write_bytes(c, line);
            if (!written) {
                m_in_step = false;
                fail(deadline.expired() ? imap_timeout_error(k_phase)
                                        : map_imap_error(std::move(written.error()), k_phase, k_fetch_state));
                co_return;
            }
            m_next_offset += length;
            m_slots.push_back(std::move(slot));
        }
    }

    std::size_t literal_limit() const
    {
        std::size_t limit = m_size;
        for (const auto& slot : m_slots)
            limit = std::max(limit, slot.length);
        return limit;
    }

    asio::awaitable<void> read_one()
    {
        auto& c = m_session.connection;
        c.reader.set_limits(ResponseLimits { k_line_room, literal_limit() });
        policy::StepDeadline deadline(*c.stream, m_session.command_timeout);
        auto r = co_await read_response(c);
        if (!r) {
            m_in_step = false;
            fail(deadline.expired() ? imap_timeout_error(k_phase)
                                    : map_imap_error(std::move(r.error()), k_phase, k_fetch_state));
            co_return;
        }
        if (auto* status = std::get_if<StatusResponse>(&*r); status && status->tag) {
            complete(*status);
            co_return;
        }
        if (!std::holds_alternative<FetchData>(*r))
            co_return;
        CommandResponses scratch;
        collect_untagged(scratch, std::move(*r));
        for (auto& record : scratch.fetches) {
            if (record.uid == m_uid)
                take_answer(record);
        }
    }

    void complete(StatusResponse& status)
    {
        auto slot = std::find_if(
            m_slots.begin(), m_slots.end(), [&](const ChunkSlot& s) { return !s.completed && s.tag == *status.tag; });
        if (slot == m_slots.end())
            return;
        slot->completed = true;
        if (status.status == Status::No)
            fail(map_imap_error({ LibraryError::Kind::No, {}, std::move(status.text) }, k_phase, k_fetch_state));
        else if (status.status != Status::Ok)
            fail(imap_key_error(k_fetch_state, k_phase, ".refused"));
    }

    // Files one FETCH answer of this UID under the request whose offset is its origin.
    void take_answer(FetchRecord& record)
    {
        FetchedSection* section = nullptr;
        for (auto& s : record.sections) {
            if (s.section.path.empty() && s.section.text == SectionText::None) {
                section = &s;
                break;
            }
        }
        if (!section) {
            m_bodyless_answer = true; // "BODY[] NIL", or a flag update
            return;
        }
        if (!section->origin)
            return take_whole(section->data);
        const std::size_t origin = *section->origin;
        auto live = std::find_if(m_slots.begin(), m_slots.end(),
            [&](const ChunkSlot& s) { return !s.stale && s.offset == origin; });
        if (live != m_slots.end() && !live->piece && !live->consumed && !m_whole) {
            live->piece = std::move(section->data);
            m_answered.insert(origin);
            return;
        }
        if (live != m_slots.end() && live->piece && *live->piece == section->data)
            return; // the same piece again, not yet taken
        if ((m_answered.contains(origin) || m_whole) && repeats_received(origin, section->data))
            return;
        if (live == m_slots.end()
            && std::any_of(m_slots.begin(), m_slots.end(), [&](const ChunkSlot& s) { return s.stale && s.offset == origin; }))
            return; // asked beyond a short piece: dropped
        fail(refusal(k_fetch_state,
            m_answered.contains(origin) || live != m_slots.end() ? "imap.fetch_body.chunk_answered_twice"
                                                                 : "imap.fetch_body.partial_origin_mismatch"));
    }

    // True when the bytes at `origin` are those already in the body.
    bool repeats_received(std::size_t origin, const std::string& data) const
    {
        return origin <= m_body.size() && data.size() <= m_body.size() - origin
            && m_body.compare(origin, data.size(), data) == 0;
    }

    // The whole message, answered without an origin: taken when it has the announced length and
    // agrees with what was received so far; the same answer again is ignored.
    void take_whole(std::string& data)
    {
        if (m_whole) {
            if (data != m_body)
                fail(refusal(k_fetch_state, "imap.fetch_body.chunk_answered_twice"));
            return;
        }
        if (data.size() != m_size || !data.starts_with(m_body))
            return fail(refusal(k_fetch_state, "imap.fetch_body.partial_origin_missing"));
        m_body = std::move(data);
        m_whole = true;
        m_ended = true;
    }

    // Appends the pieces that are next in the body, in offset order.
    void consume_ready()
    {
        for (auto& slot : m_slots) {
            if (!wants_more())
                return;
            if (slot.stale || slot.consumed)
                continue;
            if (!slot.piece)
                return;
            consume(slot);
        }
    }

    void consume(ChunkSlot& slot)
    {
        std::string piece = std::move(*slot.piece);
        slot.piece.reset();
        slot.consumed = true;
        const std::size_t o = slot.offset;
        const std::size_t missing = m_size > o ? m_size - o : 0;
        if (piece.size() > std::max(slot.length, missing) || (o == 0 && piece.empty()))
            return fail(refusal(k_fetch_state, "imap.fetch_body.partial_size_invalid"));
        if (o + piece.size() > m_body.size())
            m_body.append(piece, m_body.size() - o);
        if (m_body.size() > k_max_message_bytes)
            return fail(refusal(core::ErrorCode::MimeLimitExceeded, "imap.fetch_body.over_max_message_bytes"));
        if (piece.size() >= slot.length) {
            m_after_short = false;
            return;
        }
        if (m_body.size() >= m_size) {
            m_ended = true;
            return;
        }
        if (piece.empty()) {
            if (!m_after_short)
                return fail(refusal(k_fetch_state, "imap.fetch_body.cut_short"));
            m_ended = true;
            return;
        }
        m_after_short = true;
        // Cut short before the announced size: ask again from where the body ends.
        m_next_offset = m_body.size();
        for (auto& later : m_slots) {
            if (later.offset > o && !later.consumed)
                later.stale = true;
        }
    }

    // A request completed without its piece can still get it until every request in flight
    // has completed; then it was never answered.
    void check_unanswered()
    {
        auto front = std::find_if(
            m_slots.begin(), m_slots.end(), [](const ChunkSlot& s) { return !s.stale && !s.consumed; });
        m_blocked = front != m_slots.end() && front->completed && !front->piece;
        if (!m_blocked || !wants_more())
            return;
        if (std::all_of(m_slots.begin(), m_slots.end(), [](const ChunkSlot& s) { return s.completed; }))
            fail(m_bodyless_answer ? refusal(k_fetch_state, "imap.fetch_body.no_body_returned")
                                   : imap_key_error(k_fetch_state, k_phase, ".uid_not_returned"));
    }

    ImapSession& m_session;
    std::uint32_t m_uid;
    std::size_t m_size;
    std::string& m_body;
    std::string m_fetch_prefix;
    std::deque<ChunkSlot> m_slots;
    /// Origins answered so far, to tell a repeated answer from one never asked for.
    std::set<std::size_t> m_answered;
    std::size_t m_next_offset = 0;
    core::Result<void> m_result;
    bool m_ended = false;
    /// The body came whole, without an origin.
    bool m_whole = false;
    /// A piece came back shorter than asked before the announced size: asking goes on from there.
    bool m_after_short = false;
    bool m_blocked = false;
    bool m_bodyless_answer = false;
    bool m_in_step = true;
};

asio::awaitable<core::Result<void>> fetch_chunks(
    ImapSession& session, std::uint32_t uid, std::size_t size, std::string& body)
{
    constexpr std::size_t k_line_room = 1u << 20;
    ExchangeGuard guard(session);
    auto& c = session.connection;
    // Every answer may be as large as the message (a server that ignores the partial range).
    c.read_budget
        = size * k_body_chunks_in_flight + k_line_room * (size / k_body_chunk_bytes + 2 + k_body_chunks_in_flight);
    ChunkPipeline pipeline(session, uid, size, body);
    bool in_step = co_await pipeline.run();
    c.reader.set_limits(ResponseLimits {});
    c.read_budget = SIZE_MAX;
    if (in_step)
        guard.in_step();
    if (pipeline.result() && body.size() != size)
        core::log_warn("penumbrix_mail_imap::store", "imap.fetch_body.size_mismatch",
            { { "uid", std::to_string(uid) }, { "announced", std::to_string(size) },
                { "received", std::to_string(body.size()) } });
    co_return std::move(pipeline.result());
}

} // namespace

namespace {

// UID FETCH of the metadata items for a range or set text already checked.
asio::awaitable<core::Result<std::vector<FetchedMetadata>>> fetch_metadata_of(
    ImapSession& session, std::string uids, std::optional<std::uint64_t> changed_since)
{
    bool condstore = session.capabilities.condstore;
    std::string command = "UID FETCH " + uids + " (UID FLAGS RFC822.SIZE INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER]";
    if (condstore)
        command += " MODSEQ";
    command += ")";
    if (condstore && changed_since)
        command += " (CHANGEDSINCE " + std::to_string(*changed_since) + ")";
    auto r1_
        = co_await imap_run_command(session, std::move(command), session.command_timeout, "fetch_metadata", k_fetch_state);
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
        m.structure = std::move(record.structure);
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

asio::awaitable<core::Result<std::map<std::uint32_t, std::string>>> imap_fetch_bodies(
    ImapSession& session, std::vector<std::uint32_t> uids, std::size_t announced)
{
    CO_TRY(ensure_mailbox_selected(session));
    const std::size_t count = uids.size();
    auto set = CO_TRY(uid_set_text(uids));
    std::sort(uids.begin(), uids.end());
    constexpr std::size_t k_room_per_message = 64u << 10;
    CommandLimits limits;
    limits.max_total = 2 * announced + k_room_per_message * (count + 16);
    auto fetched = co_await imap_run_command(
        session, "UID FETCH " + set + " (UID BODY.PEEK[])", session.command_timeout, "fetch_bodies", k_fetch_state, limits);
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    std::map<std::uint32_t, std::string> out;
    for (auto& record : fetched->fetches) {
        if (!record.uid || out.contains(*record.uid) || !std::binary_search(uids.begin(), uids.end(), *record.uid))
            continue;
        auto whole = std::find_if(record.sections.begin(), record.sections.end(), [](const FetchedSection& s) {
            return s.section.path.empty() && s.section.text == SectionText::None && !s.origin;
        });
        if (whole == record.sections.end() || whole->data.empty())
            continue;
        out.emplace(*record.uid, std::move(whole->data));
    }
    co_return out;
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
        co_return std::unexpected(refusal(k_fetch_state, "imap.fetch_body.size_not_returned"));
    std::size_t size = *probe.size;
    if (size == 0)
        co_return std::unexpected(refusal(k_fetch_state, "imap.fetch_body.empty_message"));
    if (size > k_max_message_bytes)
        co_return std::unexpected(
            refusal(core::ErrorCode::MimeLimitExceeded, "imap.fetch_body.over_max_message_bytes"));
    std::string body;
    body.reserve(size);
    advise_huge_pages(body);
    auto fetched = co_await fetch_chunks(session, uid, size, body);
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    co_return body;
}

} // namespace imap
