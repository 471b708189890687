/*
 * Carries calls from the page's script to native handlers and their results back. on_message
 * checks the sender and the shape of a call, acknowledges it, then passes it to Facilities when
 * its name starts with "plugin:" and to the dispatcher otherwise. Both routes end in
 * bridge_settle, which moves to the main context, where deliver checks that the asking page is
 * still there. The shared BridgePage links the two halves: a call copies its document number on
 * arrival, and deliver compares it later.
 */
#include "shell/Bridge.h"

#include "core/Log.h"
#include "shell/Facilities.h"
#include "shell/MainContext.h"
#include "shell/Permissions.h"
#include "shell/ShellConfig.h"

#include <nlohmann/json.hpp>

namespace shell {
namespace {

constexpr std::string_view k_log_target = "penumbrix_mail_desktop::shell::bridge";
constexpr std::string_view k_refused = "LumenPost answers commands only for its own page.";
// Call ids are the page's counters: whole numbers a script number holds exactly.
constexpr std::uint64_t k_max_call_id = std::uint64_t { 1 } << 53;

// The page's half of the bridge: one counter and table of open calls, the settle function the
// shell's late answers call (fixed on the window so that nothing replaces it), and `invoke`.
constexpr const char* k_bridge_script = R"js(
(() => {
  const handler = window.webkit.messageHandlers.lumenpost;
  const open = new Map();
  let next = 1;
  const settle = (id, text) => {
    const call = open.get(id);
    if (!call) return;
    open.delete(id);
    let reply;
    try { reply = JSON.parse(text); } catch { reply = undefined; }
    if (reply && reply.ok === true) call.resolve(reply.value ?? null);
    else call.reject(reply && reply.ok === false ? reply.error : "The shell sent an answer without an envelope.");
  };
  Object.defineProperty(window, "__lumenpostSettle", { value: settle });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    open.set(id, { resolve, reject });
    handler.postMessage({ cmd, args: args ?? {}, id }).then((answer) => {
      if (!answer || answer.ack !== id) settle(id, JSON.stringify(answer ?? null));
    }, (error) => settle(id, JSON.stringify({ ok: false, error: String(error) })));
  });
  Object.defineProperty(window, "__LUMENPOST__", { value: Object.freeze({ invoke }) });
})();
)js";

// The immediate answer, made in the message's own context while the message is being handled.
void answer_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& json)
{
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    // Creating the value gave this function a reference of its own, which the reply does not take
    // over.
    g_object_unref(value);
}

// Runs some time after the call, so the page's state is tested anew. If document 3 made the call
// and a reload has raised the number to 4, the answer is dropped; the new page counts its ids from
// 1 again and may have an open call with the same one.
void deliver(const BridgePage& page, std::uint64_t document, std::uint64_t id, const std::string& envelope)
{
    if (page.view == nullptr || page.document != document)
        return;
    // Checked here as well as on arrival, since the view may have left the app origin while the
    // call ran.
    const char* uri = webkit_web_view_get_uri(page.view);
    if (uri == nullptr || !is_app_origin(uri))
        return;
    // The envelope goes in as a string literal, parsed by the page: no text of the core is code.
    std::string script = "window.__lumenpostSettle?.(" + std::to_string(id) + ", " + json_string(envelope) + ");";
    webkit_web_view_evaluate_javascript(page.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr, nullptr, nullptr);
    core::log_debug(k_log_target, "bridge.replied", { { "bytes", std::to_string(envelope.size()) } });
}

// Returning TRUE tells WebKit that the message was handled. Each path gives the reply exactly one
// value before that: a refusal or the acknowledgement.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* bridge = static_cast<BridgeContext*>(data);
    const char* uri = webkit_web_view_get_uri(bridge->view);
    if (uri == nullptr || !is_app_origin(uri)) {
        answer_now(message, reply, envelope_error(json_string(k_refused)));
        return TRUE;
    }
    g_autofree char* text = jsc_value_to_json(message, 0);
    // With exceptions switched off, bad or empty text gives a discarded value, which the is_object
    // test turns down before any member is touched.
    auto call = nlohmann::json::parse(text ? text : "", nullptr, false);
    // Ids from 1 to 9007199254740992 pass; 0, -1, 1.5 and "7" do not. The type tests must stay in
    // front of get, which throws on a text value.
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string() || !call.contains("id")
        || !call["id"].is_number_unsigned() || call["id"].get<std::uint64_t>() == 0
        || call["id"].get<std::uint64_t>() > k_max_call_id) {
        answer_now(message, reply, envelope_error(json_string("A call is an object with a text \"cmd\" and a whole number \"id\".")));
        return TRUE;
    }
    std::uint64_t id = call["id"].get<std::uint64_t>();
    // This uses up the one reply the message allows, so whatever follows, errors included, has to
    // travel through settle. The page's script sees its own id in "ack" and keeps the call open.
    answer_now(message, reply, "{\"ack\":" + std::to_string(id) + "}");

    std::string name = call["cmd"].get<std::string>();
    core::log_debug(k_log_target, "bridge.called", { { "cmd", name } });
    std::string args = call.contains("args") ? call["args"].dump() : "{}";
    // Holds the page by shared pointer and the document number by value, so a late answer needs
    // nothing from the BridgeContext and still knows which document asked.
    auto settle = [page = bridge->page, document = bridge->page->document, id](std::string envelope) {
        bridge_settle(page, document, id, std::move(envelope));
    };
    if (name.starts_with("plugin:")) {
        if (facility_access(name, k_window_label, uri) == Access::Allowed)
            bridge->facilities->call(name, args, settle);
        else
            settle(envelope_error(json_string(name + " not allowed")));
        return TRUE;
    }
    auto responder = std::make_shared<commands::Responder>(
        [settle](bool ok, std::string json) { settle(ok ? envelope_ok(json) : envelope_error(json)); });
    // On false the responder is rejected here; otherwise the page's promise would stay open.
    if (!bridge->dispatcher->command_dispatch(commands::Invocation { name, std::move(args), responder }))
        responder->reject(json_string(commands::not_found_text(name)));
    return TRUE;
}

} // namespace

// The JSON library does the quoting and escaping. The text has to be valid UTF-8, since dump
// throws on other bytes.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }
// Joins texts without parsing them, so the argument must already be JSON: 5 gives
// {"ok":true,"value":5}, while plain words have to go through json_string first. The same holds
// for envelope_error.
std::string envelope_ok(std::string_view value_json) { return "{\"ok\":true,\"value\":" + std::string(value_json) + "}"; }
std::string envelope_error(std::string_view error_json)
{
    return "{\"ok\":false,\"error\":" + std::string(error_json) + "}";
}

// Everything is moved or copied into the closure, so nothing of the caller's has to outlive this
// call.
void bridge_settle(std::shared_ptr<BridgePage> page, std::uint64_t document, std::uint64_t id, std::string envelope)
{
    run_on_main([page = std::move(page), document, id, envelope = std::move(envelope)] {
        deliver(*page, document, id, envelope);
    });
}

// Raising the number is enough, as pending answers are not listed anywhere: each compares its own
// copy when it arrives.
void bridge_page_replaced(BridgeContext& context) { ++context.page->document; }

// Clears the view in the shared page and not in the context, because the page is what pending
// answers hold.
void bridge_detach(BridgeContext& context) { context.page->view = nullptr; }

// The context's view must be set beforehand, as it is copied into the shared page here. The signal
// keeps the context as a bare pointer, so it has to outlive the connection.
void bridge_install(WebKitUserContentManager* manager, BridgeContext* context)
{
    context->page->view = context->view;
    std::string name(k_bridge_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
    // The detail after "::" must equal the registered name, or on_message is not called.
    std::string signal = "script-message-with-reply-received::" + name;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), context);
    // Injection at document start makes invoke available before the page's own scripts run.
    WebKitUserScript* script = webkit_user_script_new(k_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    core::log_debug(k_log_target, "bridge installed");
}

} // namespace shell
