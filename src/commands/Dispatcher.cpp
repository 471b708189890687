/*
 * Looks an invocation up in the command table, decodes its payload into typed arguments, checks
 * the app lock and runs the command's body, whose outcome goes back through the invocation's
 * Responder. Task commands are posted to the runtime and pass through run_task; the others are
 * queued on the strand and pass through serve. Both paths share prepare, which yields either a
 * filled CommandContext or a finished rejection text, and both wipe the payload before the body
 * starts. The application state is reached through an atomic pointer, so it has to be registered
 * before commands that use it are called.
 */
#include "commands/Dispatcher.h"

#include "accounts/AppLock.h"
#include "core/Json.h"
#include "core/Log.h"
#include "core/Wipe.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <limits>

namespace commands {

namespace json = core::json;

Responder::Responder(Sink sink)
    : m_sink(std::move(sink))
{
}

void Responder::resolve(std::string body)
{
    complete(true, std::move(body));
}

void Responder::reject(std::string value)
{
    complete(false, std::move(value));
}

void Responder::complete(bool ok, std::string json_text)
{
    // The exchange lets one caller through even when two threads reply at the same moment; the
    // loser is only counted and its text dropped.
    if (m_done.exchange(true)) {
        m_extra.fetch_add(1);
        return;
    }
    // The sink runs with the mutex held. A sink that replies again on the same responder does not
    // deadlock, because that second call returns at the exchange above before it reaches the lock.
    std::lock_guard hold(m_mutex);
    if (m_sink)
        m_sink(ok, std::move(json_text));
}

// Turns true before the sink has been called, so it says that a reply was accepted, not that it
// was delivered.
bool Responder::completed() const
{
    return m_done.load();
}

std::size_t Responder::extra_replies() const
{
    return m_extra.load();
}

// The index is the argument's position in the command's spec. A wrong index or a different stored
// type throws, from at() or std::get, so a body's accessors have to match its spec.
const std::string& CommandContext::text(std::size_t i) const
{
    return std::get<std::string>(args.at(i));
}
// Arguments whose name is_secret_argument accepts are stored as SecretString, so text() throws for
// them and this accessor is the one to use.
const core::SecretString& CommandContext::secret(std::size_t i) const
{
    return std::get<core::SecretString>(args.at(i));
}
// Gives nullopt for an absent argument and also for one stored as another type, such as a secret;
// only a bad index throws.
std::optional<std::string> CommandContext::opt_text(std::size_t i) const
{
    if (const auto* s = std::get_if<std::string>(&args.at(i)))
        return *s;
    return std::nullopt;
}
std::uint32_t CommandContext::u32(std::size_t i) const
{
    return std::get<std::uint32_t>(args.at(i));
}
std::optional<std::uint32_t> CommandContext::opt_u32(std::size_t i) const
{
    if (const auto* v = std::get_if<std::uint32_t>(&args.at(i)))
        return *v;
    return std::nullopt;
}
// Does not widen: an OptUint32 argument is stored as uint32, so reading it here gives nullopt even
// when the caller sent a number.
std::optional<std::int64_t> CommandContext::opt_i64(std::size_t i) const
{
    if (const auto* v = std::get_if<std::int64_t>(&args.at(i)))
        return *v;
    return std::nullopt;
}
std::int64_t CommandContext::i64(std::size_t i) const
{
    return std::get<std::int64_t>(args.at(i));
}
bool CommandContext::flag(std::size_t i) const
{
    return std::get<bool>(args.at(i));
}
// The reference points into `args`, so it is valid only while the context lives and its arguments
// stay unchanged.
const std::vector<std::uint32_t>& CommandContext::uids(std::size_t i) const
{
    return std::get<std::vector<std::uint32_t>>(args.at(i));
}

// An exact, case-sensitive match. Adding a name here changes the stored type of every text
// argument so named, so the bodies reading it must move from text() to secret().
bool is_secret_argument(std::string_view name)
{
    return name == "password" || name == "pin" || name == "secret" || name == "passphrase";
}

core::MailError not_built_error()
{
    return core::mail_error(core::ErrorCode::Internal, "commands.not_built");
}

std::string not_found_text(std::string_view name)
{
    return fmt::format("Command {} not found", name);
}

std::string state_missing_text(std::string_view command)
{
    return fmt::format("state not registered for argument `state` of command `{}`", command);
}

namespace {

/// A rejection the shell itself writes: a JSON string.
std::string shell_rejection(std::string_view text)
{
    return json::json_string(text);
}

std::string error_rejection(const core::MailError& error)
{
    // Falls back to the JSON literal null if the error cannot be written, so the rejection is
    // still valid JSON.
    return json::dump_json(core::mail_error_to_value(error)).value_or("null");
}

std::string invalid_args(std::string_view arg, std::string_view command, std::string_view cause)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, cause);
}

std::string invalid_payload(std::string_view command, std::string_view cause)
{
    return fmt::format("invalid payload for command `{}`: {}", command, cause);
}

/// The cause of a value refusal; the argument's name stands in where the reader names nothing.
std::string cause_of(json::ReadError error, std::string_view arg)
{
    if (error.member.empty())
        error.member = arg;
    return json::read_error_text(error);
}

// The kinds for which prepare stores an empty value when the member is missing or null. A new
// optional kind has to be added here, or its null would go on to decode_value.
bool is_optional(ArgKind kind)
{
    return kind == ArgKind::OptText || kind == ArgKind::OptUint32 || kind == ArgKind::OptInt64
        || kind == ArgKind::OptRecord;
}

// An optional kind shares the case of its plain kind, since prepare has already dealt with missing
// and null values. The alternative stored here is the one the CommandContext accessors later ask
// for.
std::expected<ArgValue, std::string> decode_value(const ArgSpec& arg, const json::Value& value)
{
    auto fail = [&](const json::ReadError& e) { return std::unexpected(cause_of(e, arg.name)); };
    switch (arg.kind) {
    case ArgKind::Text:
    case ArgKind::OptText: {
        if (!value.is_string())
            return fail({ json::ReadErrorKind::WrongType, value.offset(), {} });
        // Paths, ids and secrets reach system calls and C libraries, which would stop at a NUL.
        if (value.as_string().find('\0') != std::string::npos)
            return std::unexpected(fmt::format("{}: the text holds a NUL character",
                cause_of({ json::ReadErrorKind::InvalidValue, value.offset(), {} }, arg.name)));
        // The parsed tree keeps its own string of the secret, which wipe_secret_members clears
        // when prepare ends.
        if (is_secret_argument(arg.name))
            return ArgValue(core::SecretString(std::string_view(value.as_string())));
        return ArgValue(value.as_string());
    }
    case ArgKind::Uint32:
    case ArgKind::OptUint32: {
        // The upper bound is 4294967295, so the cast below cannot cut off bits; 4294967296 is
        // refused instead of becoming 0.
        auto r = json::read_uint64(value, 0, std::numeric_limits<std::uint32_t>::max());
        if (!r)
            return fail(r.error());
        return ArgValue(static_cast<std::uint32_t>(*r));
    }
    case ArgKind::Int64:
    case ArgKind::OptInt64: {
        auto r = json::read_int64(
            value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
        if (!r)
            return fail(r.error());
        return ArgValue(*r);
    }
    case ArgKind::Bool: {
        auto r = json::read_bool(value);
        if (!r)
            return fail(r.error());
        return ArgValue(*r);
    }
    case ArgKind::ListUint32: {
        auto r = json::list(json::integer<std::uint32_t>())(value);
        if (!r)
            return fail(r.error());
        return ArgValue(std::move(*r));
    }
    case ArgKind::Record:
    case ArgKind::OptRecord: {
        // A spec of either record kind must set its decoder, as the pointer is called unchecked.
        // The decoder's error text is passed on as it is, without the argument name that cause_of
        // would add.
        auto r = arg.record(value);
        if (!r)
            return std::unexpected(std::move(r.error()));
        return ArgValue(std::move(*r));
    }
    }
    // Each listed kind returns inside the switch, so only a kind without a case gets here.
    return std::unexpected(std::string("unknown argument kind"));
}

/// The secrets the parsed tree still holds are wiped before it is released.
void wipe_secret_members(json::Value& root, const CommandSpec& spec)
{
    if (!root.is_object())
        return;
    // Does not stop at the first match, so both copies of a repeated `pin` are wiped, although
    // prepare refuses such a payload.
    for (const auto& m : root.members()) {
        for (std::size_t i = 0; i < spec.arg_count; ++i) {
            if (m.key == spec.args[i].name && is_secret_argument(m.key) && m.value.is_string())
                core::secure_wipe(const_cast<std::string&>(m.value.as_string()));
        }
    }
}

/// State, arguments and gate, in that order. The error is the whole rejection value;
/// `reset_running` (when given) says the gate was closed by a forgotten-PIN reset still running.
std::expected<CommandContext, std::string> prepare(const CommandSpec& spec, Payload& payload, app::AppState* state,
    asio::any_io_executor runtime, bool* reset_running = nullptr)
{
    CommandContext context;
    context.runtime = std::move(runtime);

    // Stays empty for a raw bytes payload. A command without arguments therefore accepts one,
    // while a command with any argument, even an optional one, refuses it in the loop below.
    std::optional<json::Value> root;
    if (auto* text = std::get_if<std::string>(&payload)) {
        // The limit is 288 * 1024 * 1024 = 301989888 bytes; a payload of exactly that size still
        // passes.
        if (text->size() > k_max_payload_bytes)
            return std::unexpected(shell_rejection(invalid_payload(spec.name,
                fmt::format("{} bytes is over the limit of {} bytes", text->size(), k_max_payload_bytes))));
        // Attachment contents arrive as arrays of byte values: packed, not one tree node each.
        json::ParseLimits limits;
        limits.pack_byte_arrays = true;
        auto parsed = json::parse(*text, limits);
        if (!parsed)
            return std::unexpected(shell_rejection(invalid_payload(spec.name, json::read_error_text(parsed.error()))));
        root = std::move(*parsed);
    }
    // Declared after `root`, so it is destroyed first and can still reach the tree. Being a
    // destructor, it covers the early returns below as well as the normal end.
    struct WipeTree {
        std::optional<json::Value>& root;
        const CommandSpec& spec;
        ~WipeTree()
        {
            if (root)
                wipe_secret_members(*root, spec);
        }
    } wipe_tree { root, spec };

    if (spec.uses_state) {
        if (state == nullptr)
            return std::unexpected(shell_rejection(state_missing_text(spec.name)));
        context.state = state;
    }

    for (std::size_t i = 0; i < spec.arg_count; ++i) {
        const ArgSpec& arg = spec.args[i];
        if (!root) {
            return std::unexpected(shell_rejection(invalid_args(arg.name, spec.name,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
                    arg.name))));
        }
        const json::Value* found = nullptr;
        // If the payload is not an object, `found` stays null: optional arguments count as absent
        // and the first required one is reported as missing.
        if (root->is_object()) {
            for (const auto& m : root->members()) {
                if (m.key != arg.name)
                    continue;
                // The search goes on after a match so that a repeated key is refused rather than
                // one of its values being picked silently.
                if (found != nullptr) {
                    return std::unexpected(shell_rejection(invalid_args(arg.name, spec.name,
                        json::read_error_text({ json::ReadErrorKind::DuplicateMember, m.key_offset, arg.name }))));
                }
                found = &m.value;
            }
        }
        // Missing or null gives an empty value for an optional kind. A required argument is
        // rejected if missing, but its null goes on to decode_value, where for example a Text
        // argument refuses it as the wrong type.
        if (found == nullptr || (found->is_null() && is_optional(arg.kind))) {
            if (is_optional(arg.kind)) {
                // The placeholder keeps later arguments at their spec positions: if argument 1 of
                // 3 is absent, the last one is still read with index 2.
                context.args.emplace_back(std::monostate {});
                continue;
            }
            if (found == nullptr)
                return std::unexpected(shell_rejection(invalid_args(
                    arg.name, spec.name, fmt::format("command {} missing required key {}", spec.name, arg.name))));
        }
        auto value = decode_value(arg, *found);
        if (!value)
            return std::unexpected(shell_rejection(invalid_args(arg.name, spec.name, value.error())));
        context.args.push_back(std::move(*value));
    }

    // A gated spec must also set uses_state, because `state` is dereferenced here and the null
    // check above runs only for specs that set it.
    if (spec.gate != Gate::No) {
        // The same guard answers the gate check, the reset flag and the key, so all three describe
        // one moment of the lock. Without a key, gate_pass stays empty.
        auto guard = state->applock->acquire();
        bool passes = spec.gate == Gate::Yes ? guard.open() : guard.unlocked();
        if (!passes) {
            if (reset_running != nullptr)
                *reset_running = guard.resetting();
            return std::unexpected(error_rejection(accounts::applock_locked_error()));
        }
        // The gate is read once: what the command needs of the open lock it takes now.
        if (const crypto::Key32* key = guard.key())
            context.gate_pass = accounts::GatePass(*key);
    }
    return context;
}

void wipe_payload(Payload& payload)
{
    if (auto* text = std::get_if<std::string>(&payload))
        core::secure_wipe(*text);
    else
        core::secure_wipe(std::get<RawBytes>(payload).bytes);
}

void reply(Responder& responder, const BodyResult& result)
{
    if (result)
        responder.resolve(*result);
    else
        responder.reject(error_rejection(result.error()));
}

// The spec pointer and the by-value parameters live in the coroutine frame, so they stay usable
// after the posting lambda has returned.
asio::awaitable<void> run_task(
    const CommandSpec* spec, Invocation invocation, app::AppState* state, asio::any_io_executor runtime)
{
    bool reset_running = false;
    auto context = prepare(*spec, invocation.payload, state, runtime, &reset_running);
    // A forgotten-PIN reset closes the lock before it erases what the lock guards. A task that
    // meets it waits for the reset to end and then sees what it leaves (no lock, no accounts),
    // not the closed lock it passed through. Handlers need no wait: the reset runs on their strand.
    if (!context && reset_running) {
        asio::steady_timer wait(runtime);
        while (!context && reset_running) {
            wait.expires_after(std::chrono::milliseconds(5));
            std::error_code ec;
            co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // A failed wait ends the loop with the closed-lock rejection still in `context`, and
            // that becomes the reply.
            if (ec)
                break;
            // prepare writes the flag only when the gate refuses. Without this reset, a retry
            // failing for another reason would leave the old true in place and the loop would not
            // end.
            reset_running = false;
            context = prepare(*spec, invocation.payload, state, runtime, &reset_running);
        }
    }
    // Comes after the last retry, since each call of prepare parses the payload again.
    wipe_payload(invocation.payload);
    if (!context) {
        invocation.responder->reject(std::move(context.error()));
        co_return;
    }
    // (no co_await inside a conditional expression: g++ 12 destroys its temporaries twice)
    if (spec->task == nullptr) {
        invocation.responder->reject(error_rejection(not_built_error()));
        co_return;
    }
    // The task gets a reference to `context`, which stays valid while the task is suspended
    // because it is held in this coroutine's frame.
    BodyResult result = co_await spec->task(*context);
    reply(*invocation.responder, result);
}

} // namespace

Dispatcher::Dispatcher(asio::any_io_executor runtime)
    : m_runtime(runtime)
    , m_strand(asio::make_strand(runtime))
{
}

void Dispatcher::register_state(app::AppState* state)
{
    m_state.store(state);
}

bool Dispatcher::command_dispatch(Invocation invocation)
{
    // The pointer is handed to the posted work, so the table entry has to outlive that work.
    const CommandSpec* spec = find_command(invocation.name);
    // A call without a responder is turned away here too, as the later steps dereference it
    // unchecked.
    if (spec == nullptr || !invocation.responder)
        return false;
    if (spec->kind == CommandKind::Task) {
        // Posted straight onto the runtime, neither through the strand nor spawned on it: co_spawn
        // dispatches, which would run the task's decoding and first steps (file reads, message
        // building) on the strand and hold every handler command behind them.
        asio::post(m_runtime,
            [runtime = m_runtime, spec, state = m_state.load(), invocation = std::move(invocation)]() mutable {
                asio::co_spawn(runtime, run_task(spec, std::move(invocation), state, runtime), asio::detached);
            });
        return true;
    }
    // Inline and Handler commands take the same path. The lambda captures `this`, so the
    // Dispatcher must outlive its queued commands; the task path above copies what it needs
    // instead.
    asio::post(m_strand, [this, spec, invocation = std::move(invocation)]() mutable { serve(*spec, std::move(invocation)); });
    return true;
}

void Dispatcher::serve(const CommandSpec& spec, Invocation invocation)
{
    // Read when the command runs, so a state registered while it was queued is seen. Task commands
    // take the pointer at dispatch.
    app::AppState* state = m_state.load();
    auto context = prepare(spec, invocation.payload, state, m_runtime);
    wipe_payload(invocation.payload);
    if (!context) {
        invocation.responder->reject(std::move(context.error()));
        return;
    }
    // A command without a body reports so only after its state, arguments and gate have passed, so
    // a bad argument is reported first.
    BodyResult result = spec.body != nullptr ? spec.body(*context) : BodyResult(std::unexpected(not_built_error()));
    reply(*invocation.responder, result);
}

} // namespace commands
