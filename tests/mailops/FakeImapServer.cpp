/*
 * Answers IMAP commands on a loopback port from an in-memory map of UIDs to messages, bending the
 * answers by each message's quirks. A thread runs serve(), which hands one connection at a time to
 * session(); that reads a line, splits off the tag and sends what answer() returns. answer() holds
 * m_mutex for the whole command, so the functions it calls must not lock again, while a test may
 * add messages between commands. Sequence numbers come from a message's place in the ordered map.
 */
#include "FakeImapServer.h"

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

namespace mailops::testing {

namespace {

constexpr std::uint32_t k_uid_validity = 4242;

// Reads decimal digits from position at and moves it behind them: "12:15" at 0 gives 12 and leaves
// at on the colon. If no number is there, at stays unchanged.
std::optional<std::uint64_t> number_at(std::string_view text, std::size_t& at)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (ec != std::errc())
        return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

// "a:b", "a:*" or "a" as an inclusive range.
std::pair<std::uint32_t, std::uint32_t> parse_range(std::string_view range)
{
    std::size_t at = 0;
    auto first = number_at(range, at).value_or(0);
    std::uint64_t last = first;
    if (at < range.size() && range[at] == ':') {
        ++at;
        // "4:*" becomes 4 to UINT32_MAX and a lone "7" becomes 7 to 7. An unreadable number counts
        // as 0, so "5:" is 5 to 0, which matches no UID.
        last = at < range.size() && range[at] == '*' ? UINT32_MAX : number_at(range, at).value_or(0);
    }
    return { static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last) };
}

// An IMAP literal: "abc" becomes {3}, a line end and abc. The length in front lets the bytes
// contain line ends and quotes.
std::string literal(std::string_view bytes)
{
    return "{" + std::to_string(bytes.size()) + "}\r\n" + std::string(bytes);
}

std::string header_of(const std::string& bytes)
{
    auto end = bytes.find("\r\n\r\n");
    // Adding 4 keeps the blank line that ends the header. Bytes without a blank line count as
    // header throughout.
    return end == std::string::npos ? bytes : bytes.substr(0, end + 4);
}

} // namespace

FakeImapServer::FakeImapServer()
    : m_acceptor(m_io, { asio::ip::make_address("127.0.0.1"), 0 })
{
    // Port 0 let the system choose, so the real port is read back here, before the thread starts
    // and before a test can call port().
    m_port = m_acceptor.local_endpoint().port();
    m_thread = std::thread([this] { serve(); });
}

FakeImapServer::~FakeImapServer()
{
    // Set before the wake-up connection below, so that serve() sees it as soon as accept()
    // returns.
    m_stopping = true;
    std::error_code ignored;
    m_acceptor.close(ignored);
    // Wake a blocked accept with a connection of our own.
    asio::ip::tcp::socket poke(m_io);
    poke.connect({ asio::ip::make_address("127.0.0.1"), m_port }, ignored);
    // Waits for a session still being served, which ends at LOGOUT or when the connection closes.
    // Clients must be gone before the server is destroyed.
    m_thread.join();
}

void FakeImapServer::add(std::uint32_t uid, FakeMessage message)
{
    std::lock_guard lock(m_mutex);
    m_messages[uid] = std::move(message);
}

void FakeImapServer::set_unsolicited_uid(std::optional<std::uint32_t> uid)
{
    std::lock_guard lock(m_mutex);
    m_unsolicited = uid;
}

void FakeImapServer::serve()
{
    while (!m_stopping) {
        asio::ip::tcp::socket socket(m_io);
        std::error_code error;
        m_acceptor.accept(socket, error);
        if (error || m_stopping)
            return;
        // Blocks until this client is finished; a second one waits in the listen queue.
        session(socket);
    }
}

void FakeImapServer::session(asio::ip::tcp::socket& socket)
{
    std::error_code error;
    asio::write(socket, asio::buffer(std::string("* OK [CAPABILITY IMAP4rev1] fake ready\r\n")), error);
    // Kept outside the loop, because read_until() may read past the line end and the surplus
    // belongs to the next command.
    asio::streambuf in;
    bool done = false;
    while (!done && !error) {
        std::size_t n = asio::read_until(socket, in, "\r\n", error);
        if (error)
            return;
        // n includes the line end, so the last two characters are left out of the line.
        std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n - 2));
        in.consume(n);
        auto space = line.find(' ');
        std::string tag = line.substr(0, space);
        std::string command = space == std::string::npos ? "" : line.substr(space + 1);
        std::string reply = answer(tag, command, done);
        // The reply is sent before the loop tests done, so the client still gets the BYE.
        asio::write(socket, asio::buffer(reply), error);
    }
}

std::string FakeImapServer::answer(const std::string& tag, const std::string& command, bool& done)
{
    std::lock_guard lock(m_mutex);
    if (command.starts_with("CAPABILITY"))
        return "* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n";
    if (command.starts_with("LOGIN"))
        return tag + " OK [CAPABILITY IMAP4rev1] logged in\r\n";
    if (command.starts_with("SELECT")) {
        // One above the highest UID: with messages 3 and 9 the answer is 10.
        std::uint32_t next = m_messages.empty() ? 1 : m_messages.rbegin()->first + 1;
        return "* " + std::to_string(m_messages.size()) + " EXISTS\r\n* OK [UIDVALIDITY "
            + std::to_string(k_uid_validity) + "] ok\r\n* OK [UIDNEXT " + std::to_string(next) + "] ok\r\n" + tag
            + " OK [READ-WRITE] selected\r\n";
    }
    if (command.starts_with("LOGOUT")) {
        done = true;
        return "* BYE bye\r\n" + tag + " OK bye\r\n";
    }
    if (command.starts_with("UID FETCH ")) {
        std::string rest = command.substr(10);
        auto space = rest.find(' ');
        std::string range = rest.substr(0, space);
        std::string items = rest.substr(space + 1);
        std::string data;
        if (items == "(UID)") {
            data = uid_listing(range);
        } else if (items.starts_with("(UID FLAGS")) {
            // Erases before the answer is built, so a UID the client has just listed is missing
            // from its metadata.
            vanish(FakeMessage::Vanish::AtMetadata);
            data = metadata(range);
        } else if (items == "(UID BODY.PEEK[])") {
            data = whole_bodies(range);
        } else {
            // What is left is a size probe or a partial body, both for a single message, so only
            // the first UID of the range is used.
            data = body_piece(parse_range(range).first, items);
        }
        return data + tag + " OK fetched\r\n";
    }
    if (command.starts_with("UID STORE "))
        vanish(FakeMessage::Vanish::AtStore);
    return tag + " OK\r\n";
}

void FakeImapServer::vanish(FakeMessage::Vanish moment)
{
    // Erasing also lowers the sequence numbers of the messages behind, as a real expunge does.
    std::erase_if(m_messages, [&](const auto& entry) { return entry.second.vanish == moment; });
}

std::string FakeImapServer::uid_listing(const std::string& range)
{
    auto [first, last] = parse_range(range);
    std::string out;
    std::uint32_t seq = 0;
    for (const auto& [uid, m] : m_messages) {
        // Counted before the range check, since sequence numbers cover the whole folder: with UIDs
        // 3, 7 and 9, asking for 7 gives number 2.
        ++seq;
        if (uid < first || uid > last)
            continue;
        std::string record = "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + ")\r\n";
        out += record;
        if (m.duplicate)
            out += record;
    }
    if (m_unsolicited)
        out += "* " + std::to_string(seq + 50) + " FETCH (UID " + std::to_string(*m_unsolicited) + ")\r\n";
    return out;
}

std::string FakeImapServer::metadata(const std::string& range)
{
    auto [first, last] = parse_range(range);
    std::string out;
    std::uint32_t seq = 0;
    for (const auto& [uid, m] : m_messages) {
        ++seq;
        if (uid < first || uid > last)
            continue;
        // Signed, so that a negative delta works: 100 bytes with -10 are reported as 90. The
        // header literal keeps its true length.
        auto size = static_cast<std::int64_t>(m.bytes.size()) + m.size_delta;
        std::string record = "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS () RFC822.SIZE "
            + std::to_string(size) + " INTERNALDATE \"17-Jul-2026 02:44:25 +0000\" BODY[HEADER] "
            + literal(header_of(m.bytes)) + ")\r\n";
        out += record;
        if (m.duplicate)
            out += record;
    }
    return out;
}

std::string FakeImapServer::body_piece(std::uint32_t uid, const std::string& items)
{
    auto found = m_messages.find(uid);
    if (found == m_messages.end())
        return "";
    const FakeMessage& m = found->second;
    auto seq = static_cast<std::uint32_t>(std::distance(m_messages.begin(), found) + 1);
    std::string head = "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " ";
    if (items == "(UID RFC822.SIZE)") {
        ++m_size_probes;
        auto size = static_cast<std::int64_t>(m.bytes.size()) + m.size_delta;
        return head + "RFC822.SIZE " + std::to_string(size) + ")\r\n";
    }
    // "(UID BODY.PEEK[]<offset.length>)"
    auto open = items.find('<');
    if (open == std::string::npos)
        return "";
    std::size_t at = open + 1;
    auto offset = number_at(items, at).value_or(0);
    // Steps over the dot, so "<900.200>" gives offset 900 and length 200.
    ++at;
    auto length = number_at(items, at).value_or(0);
    ++m_chunk_requests;
    if (m.nil_body)
        return head + "BODY[]<" + std::to_string(offset) + "> NIL)\r\n";
    if (m.whole_for_partial)
        return head + "BODY[] " + literal(m.bytes) + ")\r\n";
    // An offset at or past the end gives an empty piece, where substr() could throw. A length past
    // the end is cut: 1000 bytes from 900 on give 100.
    std::string piece = offset >= m.bytes.size() ? "" : m.bytes.substr(offset, length);
    // With empty_from 4096 and empty_times 2, the first two requests from 4096 on come back empty
    // and the third gets its bytes.
    if (m.empty_from && offset >= *m.empty_from && found->second.empty_times > 0) {
        --found->second.empty_times;
        piece.clear();
    }
    std::string answer = head + "BODY[]<" + std::to_string(offset) + "> " + literal(piece) + ")\r\n";
    return m.repeat_pieces ? answer + answer : answer;
}

// "UID FETCH 1,3:5 (UID BODY.PEEK[])": every message of the set, whole.
std::string FakeImapServer::whole_bodies(const std::string& set)
{
    std::string out;
    std::size_t start = 0;
    // Splits the set at its commas: "1,3:5" is handled as "1" and then "3:5".
    while (start <= set.size()) {
        auto comma = set.find(',', start);
        std::string member = set.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto [first, last] = parse_range(member);
        std::uint32_t seq = 0;
        for (const auto& [uid, m] : m_messages) {
            ++seq;
            if (uid < first || uid > last)
                continue;
            // Counted before the check for left-out messages, so the counter shows what was asked
            // for, not what was answered.
            ++m_batch_uids;
            if (m.left_out_of_batch)
                continue;
            out += "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[] " + literal(m.bytes) + ")\r\n";
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

} // namespace mailops::testing
