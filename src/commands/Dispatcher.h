// The command layer's entry: one call per front-end invocation (name, payload, responder), matched
// against the one table of 57 commands, decoded, gated by the app lock and run on a serial
// executor; task commands are posted from there onto the shared runtime and run beside it.
#pragma once

#include "app/AppState.h"
#include "core/Error.h"
#include "core/SecretString.h"

#include <any>
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace commands {

/// Completed once: the first resolve or reject is passed on, later ones are dropped (and counted,
/// so tests can prove a body never answers twice). Safe to call from any thread.
class Responder {
public:
    /// ok is true for a success body (JSON text), false for a rejection value (JSON text).
    using Sink = std::function<void(bool ok, std::string json)>;
    explicit Responder(Sink sink);

    void resolve(std::string body);
    void reject(std::string value);
    bool completed() const;
    /// Replies that arrived after the first one.
    std::size_t extra_replies() const;

private:
    void complete(bool ok, std::string json);

    std::atomic<bool> m_done { false };
    std::atomic<std::size_t> m_extra { 0 };
    std::mutex m_mutex;
    Sink m_sink;
};

/// A payload the shell delivers as raw bytes instead of JSON text.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<std::string, RawBytes>;

struct Invocation {
    std::string name;
    Payload payload;
    std::shared_ptr<Responder> responder;
};

enum class CommandKind : std::uint8_t { Inline, Handler, Task };
/// Yes: the app-lock gate; No: not gated; Key: the vault key must be held (armed and open).
enum class Gate : std::uint8_t { Yes, No, Key };

enum class ArgKind : std::uint8_t {
    Text,
    Uint32,
    Int64,
    Bool,
    OptText,
    OptUint32,
    OptInt64,
    ListUint32,
    Record,
    OptRecord,
};

/// Decodes an input record; the error is the cause text of the shell's invalid-args reply.
using RecordDecoder = std::expected<std::any, std::string> (*)(const core::json::Value& value);

struct ArgSpec {
    std::string_view name;
    ArgKind kind = ArgKind::Text;
    RecordDecoder record = nullptr;
};

/// One decoded argument: absent (optional), text, secret text, integers, a flag, a UID list or a record.
using ArgValue = std::variant<std::monostate, std::string, core::SecretString, std::uint32_t, std::int64_t, bool,
    std::vector<std::uint32_t>, std::any>;

struct CommandContext {
    /// Null only for the commands that use no application state.
    app::AppState* state = nullptr;
    std::vector<ArgValue> args;
    /// What the command took as it passed the app-lock gate (the vault key of an open lock), so a
    /// lock that closes while it runs does not stop it half way; empty for ungated commands.
    accounts::GatePass gate_pass;
    asio::any_io_executor runtime;

    const std::string& text(std::size_t i) const;
    const core::SecretString& secret(std::size_t i) const;
    std::optional<std::string> opt_text(std::size_t i) const;
    std::uint32_t u32(std::size_t i) const;
    std::optional<std::uint32_t> opt_u32(std::size_t i) const;
    std::optional<std::int64_t> opt_i64(std::size_t i) const;
    std::int64_t i64(std::size_t i) const;
    bool flag(std::size_t i) const;
    const std::vector<std::uint32_t>& uids(std::size_t i) const;
    template<typename T> const T& record(std::size_t i) const { return std::any_cast<const T&>(std::get<std::any>(args.at(i))); }
    bool present(std::size_t i) const { return !std::holds_alternative<std::monostate>(args.at(i)); }
};

/// A body's answer: the success JSON text, or the error rejected as its JSON object.
using BodyResult = core::Result<std::string>;
using SyncBody = BodyResult (*)(CommandContext& context);
using TaskBody = asio::awaitable<BodyResult> (*)(CommandContext& context);

inline constexpr std::size_t k_max_args = 7;

struct CommandSpec {
    std::string_view name;
    CommandKind kind = CommandKind::Inline;
    Gate gate = Gate::Yes;
    bool uses_state = true;
    std::array<ArgSpec, k_max_args> args {};
    std::size_t arg_count = 0;
    SyncBody body = nullptr; ///< inline and handler commands
    TaskBody task = nullptr; ///< task commands
};

/// The 57 commands in table order.
std::span<const CommandSpec> command_table();
/// The command of that exact name (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

/// Payloads above this size are refused before parsing (a 64 MiB message's attachments written
/// as byte arrays, plus slack).
inline constexpr std::size_t k_max_payload_bytes = std::size_t { 288 } * 1024 * 1024;

/// Argument names whose decoded text is kept as a secret and wiped after the command.
bool is_secret_argument(std::string_view name);

/// Internal "commands.not_built": the answer of commands whose bodies do not exist yet.
core::MailError not_built_error();

class Dispatcher {
public:
    /// Calls are served on a strand of the runtime's executor; tasks run on the runtime.
    explicit Dispatcher(asio::any_io_executor runtime);

    /// Registers the application state (once, before calls that need it).
    void register_state(app::AppState* state);

    /// Matches the name at once: false (no reply, the shell answers) for a name that is not a
    /// command; otherwise true, with an inline or handler command queued on the serial executor
    /// in call order and a task command posted onto the runtime, where it runs beside them.
    bool command_dispatch(Invocation invocation);

private:
    void serve(const CommandSpec& spec, Invocation invocation);

    asio::any_io_executor m_runtime;
    asio::strand<asio::any_io_executor> m_strand;
    std::atomic<app::AppState*> m_state { nullptr };
};

/// The shell's own rejection texts.
std::string not_found_text(std::string_view name);
std::string state_missing_text(std::string_view command);

} // namespace commands
