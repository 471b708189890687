// A small IMAP server on a loopback port for sync tests that need a server which lies: it serves
// one folder from memory, one connection at a time, on its own thread, and answers the commands
// a sync pass sends (LOGIN, SELECT, UID FETCH of UIDs, metadata, size and partial bodies, LOGOUT).
// Per-message quirks bend its answers: a wrong RFC822.SIZE, a NIL body, a record sent twice;
// an unsolicited FETCH of a UID that does not exist can be added to every UID listing; a message
// can vanish (as if another client expunged it) on the way. A UID STORE is answered with a bare OK.
// Several whole bodies asked in one UID FETCH of a UID set are answered together; a message can be
// left out of such answers, and its partial pieces can be answered empty from an offset on, twice,
// or with the whole body instead of the range.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace mailops::testing {

struct FakeMessage {
    std::string bytes;
    /// Added to the true size in RFC822.SIZE answers.
    std::int64_t size_delta = 0;
    /// Partial body requests are answered with NIL.
    bool nil_body = false;
    /// Metadata and UID records of this message are sent twice.
    bool duplicate = false;
    /// Another client expunges the message just before the metadata fetch or the first UID STORE
    /// reaches it: that command and every later one answer without it.
    enum class Vanish : std::uint8_t { Never, AtMetadata, AtStore };
    Vanish vanish = Vanish::Never;
    /// Partial pieces from this offset on are answered empty, for this many requests (then the
    /// server recovers).
    std::optional<std::size_t> empty_from;
    int empty_times = 0;
    /// Each partial piece is answered twice.
    bool repeat_pieces = false;
    /// Partial requests are answered with the whole body, without an origin.
    bool whole_for_partial = false;
    /// Left out of the answers to a fetch of several whole bodies.
    bool left_out_of_batch = false;
};

class FakeImapServer {
public:
    FakeImapServer();
    ~FakeImapServer();
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    std::uint16_t port() const { return m_port; }
    void add(std::uint32_t uid, FakeMessage message);
    /// Every UID listing also carries "* n FETCH (UID uid)" for this UID.
    void set_unsolicited_uid(std::optional<std::uint32_t> uid);
    /// Partial body requests answered so far.
    int chunk_requests() const { return m_chunk_requests.load(); }
    /// UIDs asked for in fetches of several whole bodies so far, counted once per command.
    int batch_uids_asked() const { return m_batch_uids.load(); }
    /// Size probes (one per message fetched alone) so far.
    int size_probes() const { return m_size_probes.load(); }

private:
    void serve();
    void session(asio::ip::tcp::socket& socket);
    std::string answer(const std::string& tag, const std::string& command, bool& done);
    std::string uid_listing(const std::string& range);
    std::string metadata(const std::string& range);
    std::string body_piece(std::uint32_t uid, const std::string& items);
    std::string whole_bodies(const std::string& set);
    void vanish(FakeMessage::Vanish moment);

    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::uint32_t, FakeMessage> m_messages;
    std::optional<std::uint32_t> m_unsolicited;
    std::atomic<int> m_chunk_requests { 0 };
    std::atomic<int> m_batch_uids { 0 };
    std::atomic<int> m_size_probes { 0 };
    std::atomic<bool> m_stopping { false };
};

} // namespace mailops::testing
