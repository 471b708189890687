#include "shell/Bridge.h"

#include "core/Log.h"
#include "shell/Facilities.h"
#include "shell/Permissions.h"
#include "shell/ShellConfig.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace shell {
namespace {

constexpr std::string_view k_log_target = "penumbrix_mail_desktop::shell::bridge";
constexpr std::string_view k_refused = "LumenPost answers commands only for its own page.";

// A small helper the page may use; the handler itself is what carries the call.
constexpr const char* k_bridge_script = R"js(
(() => {
  const handler = window.webkit.messageHandlers.lumenpost;
  window.__LUMENPOST__ = Object.freeze({
    invoke: (cmd, args) => handler.postMessage({ cmd, args: args ?? {} }).then((reply) => {
      if (reply && reply.ok) return reply.value;
      throw reply ? reply.error : "no answer";
    }),
  });
})();
)js";

struct PendingReply {
    WebKitScriptMessageReply* reply;
    std::string envelope;
};

gboolean deliver_reply(gpointer data)
{
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
    // One context of the main thread for building answers, kept for the life of the process
    // (releasing a JavaScriptCore VM during a reply is needless work). JSON text carries no code.
    static JSCContext* const context = jsc_context_new();
    JSCValue* value = jsc_value_new_from_json(context, pending->envelope.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    core::log_debug(k_log_target, "bridge.replied", { { "bytes", std::to_string(pending->envelope.size()) } });
    webkit_script_message_reply_unref(pending->reply);
    return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* bridge = static_cast<BridgeContext*>(data);
    webkit_script_message_reply_ref(reply);
    const char* uri = webkit_web_view_get_uri(bridge->view);
    if (uri == nullptr || !is_app_origin(uri)) {
        bridge_reply(reply, envelope_error(json_string(k_refused)));
        return TRUE;
    }
    g_autofree char* text = jsc_value_to_json(message, 0);
    auto call = nlohmann::json::parse(text ? text : "", nullptr, false);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        bridge_reply(reply, envelope_error(json_string("A call is an object with a text \"cmd\".")));
        return TRUE;
    }
    std::string name = call["cmd"].get<std::string>();
    std::string args = call.contains("args") ? call["args"].dump() : "{}";
    if (name.starts_with("plugin:")) {
        if (facility_access(name, k_window_label, uri) != Access::Allowed) {
            bridge_reply(reply, envelope_error(json_string(name + " not allowed")));
            return TRUE;
        }
        bridge->facilities->call(name, args, [reply](std::string envelope) { bridge_reply(reply, std::move(envelope)); });
        return TRUE;
    }
    auto responder = std::make_shared<commands::Responder>([reply](bool ok, std::string json) {
        bridge_reply(reply, ok ? envelope_ok(json) : envelope_error(json));
    });
    if (!bridge->dispatcher->command_dispatch(commands::Invocation { name, std::move(args), responder }))
        responder->reject(json_string(commands::not_found_text(name)));
    return TRUE;
}

} // namespace

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }
std::string envelope_ok(std::string_view value_json) { return "{\"ok\":true,\"value\":" + std::string(value_json) + "}"; }
std::string envelope_error(std::string_view error_json)
{
    return "{\"ok\":false,\"error\":" + std::string(error_json) + "}";
}

void bridge_reply(WebKitScriptMessageReply* reply, std::string envelope)
{
    g_main_context_invoke(nullptr, deliver_reply, new PendingReply { reply, std::move(envelope) });
}

void bridge_install(WebKitUserContentManager* manager, BridgeContext* context)
{
    std::string name(k_bridge_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + name;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), context);
    WebKitUserScript* script = webkit_user_script_new(k_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    core::log_debug(k_log_target, "bridge installed");
}

} // namespace shell
