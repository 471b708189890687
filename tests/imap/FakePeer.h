// A scripted IMAP server over a local socket pair for byte-exact conversations: the script says
// what the client must send (client_sends), what the server answers (server_replies), when the
// server hangs up (server_closes) and that nothing more may arrive (expect_silence). The client
// side runs as a coroutine over the other end of the pair.
#pragma once

#include "imap/Session.h"
#include "policy/Transport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace imap::testing {

struct Step {
    enum class Kind { ClientSends, ServerReplies, ServerCloses, ExpectSilence, ClientSendsPrefix };
    Kind kind;
    std::string bytes;
};

inline Step client_sends(std::string bytes)
{
    return { Step::Kind::ClientSends, std::move(bytes) };
}
/// The client sends at least this many bytes beginning with the given prefix (a TLS hello).
inline Step client_sends_prefix(std::string prefix)
{
    return { Step::Kind::ClientSendsPrefix, std::move(prefix) };
}
inline Step server_replies(std::string bytes)
{
    return { Step::Kind::ServerReplies, std::move(bytes) };
}
inline Step server_closes()
{
    return { Step::Kind::ServerCloses, {} };
}
/// Nothing more arrives from the client until it has finished.
inline Step expect_silence()
{
    return { Step::Kind::ExpectSilence, {} };
}

/// Printable form of protocol bytes for failure messages.
inline std::string visible(std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            out += "\\x" + std::to_string(static_cast<unsigned char>(c));
        else
            out.push_back(c);
    }
    return out;
}

class FakePeer {
public:
    FakePeer()
        : m_client(m_io)
        , m_server(m_io)
        , m_client_done(m_io)
    {
        asio::local::connect_pair(m_client, m_server);
        m_client_done.expires_at(std::chrono::steady_clock::time_point::max());
    }

    asio::io_context& io() { return m_io; }

    /// The client end as a plaintext byte stream (taken once).
    std::unique_ptr<policy::ByteStream> take_client_stream() { return policy::make_plain_stream(std::move(m_client)); }

    /// A session over the client end, as if logged in, with the given capabilities.
    ImapSession session(ServerCapabilities caps = {})
    {
        ImapSession s;
        s.connection.stream = take_client_stream();
        s.capabilities = std::move(caps);
        s.connect_timeout = std::chrono::seconds(5);
        s.command_timeout = std::chrono::seconds(5);
        return s;
    }

    /// Runs the script against the client coroutine and returns the client's result.
    template<typename T> T run(std::vector<Step> script, std::function<asio::awaitable<T>()> client)
    {
        std::optional<T> result;
        asio::co_spawn(m_io, serve(std::move(script)), asio::detached);
        asio::co_spawn(
            m_io,
            [&]() -> asio::awaitable<void> {
                result.emplace(co_await client());
                // A client that ends before the script reaches expect_silence must not leave it
                // waiting: the flag covers a cancel that found no waiter yet.
                m_client_finished = true;
                m_client_done.cancel();
            },
            asio::detached);
        m_io.run();
        EXPECT_TRUE(m_script_finished) << "the script did not run to its end; stopped at step " << m_step;
        return std::move(*result);
    }

    /// Everything the client sent, in order.
    const std::string& received() const { return m_received; }

private:
    asio::awaitable<void> serve(std::vector<Step> script)
    {
        for (m_step = 0; m_step < script.size(); ++m_step) {
            const Step& step = script[m_step];
            std::error_code ec;
            switch (step.kind) {
            case Step::Kind::ClientSends:
            case Step::Kind::ClientSendsPrefix: {
                std::string got(step.bytes.size(), '\0');
                co_await asio::async_read(m_server, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
                m_received += got;
                if (ec || got != step.bytes) {
                    ADD_FAILURE() << "step " << m_step << ": expected client to send \"" << visible(step.bytes)
                                  << "\", got \"" << visible(got) << "\"" << (ec ? " (" + ec.message() + ")" : "");
                    co_return;
                }
                break;
            }
            case Step::Kind::ServerReplies:
                co_await asio::async_write(
                    m_server, asio::buffer(step.bytes), asio::redirect_error(asio::use_awaitable, ec));
                break;
            case Step::Kind::ServerCloses:
                m_server.close();
                break;
            case Step::Kind::ExpectSilence: {
                if (!m_client_finished)
                    co_await m_client_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                std::string rest;
                if (m_server.is_open()) {
                    std::size_t n = m_server.available(ec);
                    rest.resize(n);
                    if (n > 0)
                        asio::read(m_server, asio::buffer(rest), ec);
                }
                m_received += rest;
                EXPECT_EQ(visible(rest), "") << "client sent bytes the script did not expect";
                break;
            }
            }
        }
        m_script_finished = true;
    }

    asio::io_context m_io;
    asio::local::stream_protocol::socket m_client;
    asio::local::stream_protocol::socket m_server;
    asio::steady_timer m_client_done;
    std::size_t m_step = 0;
    bool m_script_finished = false;
    bool m_client_finished = false;
    std::string m_received;
};

} // namespace imap::testing
