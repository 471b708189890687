// The command bridge: the page's calls arrive through the WebKit message handler "lumenpost" as
// {cmd, args}; answers go back as {ok, value} or {ok: false, error}. Calls are answered only while
// the view's document is on the app origin. Replies made on any thread are handed to the GTK main
// context, where the WebKit reply object is touched.
#pragma once

#include "commands/Dispatcher.h"

#include <webkit2/webkit2.h>

#include <string>

namespace shell {

class Facilities;

struct BridgeContext {
    WebKitWebView* view = nullptr;
    commands::Dispatcher* dispatcher = nullptr;
    Facilities* facilities = nullptr;
};

/// The envelope texts.
std::string envelope_ok(std::string_view value_json);
std::string envelope_error(std::string_view error_json);
/// A plain text of the shell as a JSON string.
std::string json_string(std::string_view text);

/// Registers the handler and injects the bridge's script into the top frame only.
void bridge_install(WebKitUserContentManager* manager, BridgeContext* context);

/// Answers one reply on the main context (from any thread); takes the reply reference.
void bridge_reply(WebKitScriptMessageReply* reply, std::string envelope);

} // namespace shell
