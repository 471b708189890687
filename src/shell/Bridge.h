// The command bridge: the page's calls arrive through the WebKit message handler "lumenpost" as
// {cmd, args, id}. Each message is answered at once, inside its own JavaScriptCore context, with
// an acknowledgement {ack: id}; the call's envelope ({ok, value} or {ok: false, error}) follows
// later as text handed to the page's `window.__lumenpostSettle(id, text)` by evaluating a script
// in the view. No JavaScriptCore value is kept past the message or made in another context: a
// value of a second VM, or of a shared context WebKit has since replaced, crashes the web view.
// Calls are answered only while the view's document is on the app origin.
#pragma once

#include "commands/Dispatcher.h"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

namespace shell {

class Facilities;

/// The page that late answers go to (main thread only): the view, and the number of the document
/// in it, so that an answer to a page since replaced is dropped rather than given to a new call
/// with the same id.
struct BridgePage {
    WebKitWebView* view = nullptr;
    std::uint64_t document = 0;
};

struct BridgeContext {
    WebKitWebView* view = nullptr;
    commands::Dispatcher* dispatcher = nullptr;
    Facilities* facilities = nullptr;
    std::shared_ptr<BridgePage> page = std::make_shared<BridgePage>();
};

/// The envelope texts.
std::string envelope_ok(std::string_view value_json);
std::string envelope_error(std::string_view error_json);
/// A plain text of the shell as a JSON string.
std::string json_string(std::string_view text);

/// Registers the handler and injects the bridge's script into the top frame only.
void bridge_install(WebKitUserContentManager* manager, BridgeContext* context);

/// A new document was committed in the view: answers to the one before are dropped.
void bridge_page_replaced(BridgeContext& context);

/// The view is going away: every answer still to come is dropped.
void bridge_detach(BridgeContext& context);

/// Hands one call's envelope to the page, from any thread; delivered on the main context.
void bridge_settle(std::shared_ptr<BridgePage> page, std::uint64_t document, std::uint64_t id, std::string envelope);

} // namespace shell
