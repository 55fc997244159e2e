/*
 * Shows the application's page in a GTK window with a WebKitGTK view and carries data between that
 * page and the host. The constructor builds context, view and window; load() then starts the page,
 * whose requests come back to serve() for embedded assets and blob parts. Script messages pass the
 * checks in onScriptMessage() on their way to bridge_, while evaluateScript() and deliverTexts()
 * carry data the other way. A page message dereferences mainThread_ and bridge_, so both must be
 * set before the first one arrives. Signals reach the methods through free functions that get the
 * window as user data.
 */
#include "platform/linux/web_window.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <iterator>
#include <string_view>
#include <variant>

#include "embedded_assets.h"
#include "platform/linux/render_node.h"
#include "platform/text.h"
#include "shell/json_text.h"
#include "shell/scheme_route.h"
#include "shell/style_nonce.h"

namespace platform::linux_gtk {

namespace {

// Injected before the page's own script: its console output and uncaught errors
// reach the host's log.
constexpr const char* kLogForwardingScript = R"js((() => {
  const text = (value) => {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return String(value) + (value.stack && value.stack !== '@' ? '\n' + value.stack : '');
    try { return JSON.stringify(value); } catch (_) { return String(value); }
  };
  const post = (level, values) => {
    try { window.webkit.messageHandlers.corvaneLog.postMessage(level + ': ' + values.map(text).join(' ')); } catch (_) {}
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = (...values) => { post(level, values); original(...values); };
  }
  window.addEventListener('error', (event) => post('error', ['Uncaught', event.error ?? event.message]));
  window.addEventListener('unhandledrejection', (event) => post('error', ['Unhandled rejection', event.reason]));
})();)js";

// Web content crashes while it serialises a message nested tens of thousands
// of levels deep, before the host could refuse it. So the handlers' postMessage
// is replaced, in every frame and before any page script runs, by one that
// refuses such a message (and one over the size limit) first; the original
// stays out of the page's reach. The walk is iterative and stops at the limit.
std::string messageGuardScript() {
  // The limits are pasted in from the constants that onScriptMessage() checks. The message itself
  // has depth 1, so with a limit of 2 [[7]] passes and [[[7]]] is refused; numbers and strings are
  // never tested for depth. A cyclic object ends the walk too, since its depth grows past the
  // limit. Size counts string and key lengths in UTF-16 units, without quotes or punctuation, so
  // it is an estimate and the host measures the JSON again.
  return R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!handler) return;
  const prototype = Object.getPrototypeOf(handler);
  const post = prototype.postMessage;
  const maxDepth = )js" +
         std::to_string(shell::kMaxMessageDepth) + ", maxBytes = " + std::to_string(shell::kMaxMessageBytes) +
         R"js(;
  const refusal = (message) => {
    let size = 0;
    const pending = [[message, 1]];
    while (pending.length > 0) {
      const [value, depth] = pending.pop();
      if (typeof value === 'string') { size += value.length; continue; }
      if (value === null || typeof value !== 'object') continue;
      if (depth > maxDepth) return 'message refused: nested deeper than ' + maxDepth + ' levels';
      for (const key of Object.keys(value)) { size += key.length; pending.push([value[key], depth + 1]); }
      if (size > maxBytes) break;
    }
    return size > maxBytes ? 'message refused: larger than ' + (maxBytes >> 20) + ' MiB' : undefined;
  };
  Object.defineProperty(prototype, 'postMessage', {
    value: function postMessage(message) {
      const refused = refusal(message);
      if (refused !== undefined) return Promise.reject(new Error(refused));
      return post.call(this, message);
    },
    writable: false, configurable: false, enumerable: true,
  });
})();)js";
}

// Takes ownership of a GLib string; null becomes an empty text.
std::string takeString(gchar* text) {
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

// Turns a text into a stream without copying its bytes. The heap string belongs to the GBytes,
// whose free function deletes it when the last reference goes.
GInputStream* streamOf(std::string data) {
  auto* owned = new std::string(std::move(data));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference, so the bytes live as long as it does.
  g_bytes_unref(bytes);
  return stream;
}

// Finishes a request with the given body. Every answer of serve(), errors included, goes through
// here and so carries a policy and the nosniff header.
void respond(WebKitURISchemeRequest* request, int status, std::string body, const std::string& contentType,
             const std::string& csp, bool cacheable) {
  // The length has to be read before the body is moved into the stream.
  gint64 length = static_cast<gint64>(body.size());
  GInputStream* stream = streamOf(std::move(body));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // set_http_headers replaces what set_content_type said: the type goes in here too,
  // or nosniff makes WebKit refuse the style sheet.
  soup_message_headers_append(headers, "Content-Type", contentType.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // With "no-cache" WebKit may keep a copy but must check it before use; with "no-store" it keeps
  // none.
  soup_message_headers_append(headers, "Cache-Control", cacheable ? "no-cache" : "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds what it still needs, so the references made here can go.
  g_object_unref(response);
  g_object_unref(stream);
}

// 16 bytes from the kernel's generator, as base64: a nonce no page script can
// guess. Nothing when the kernel gives none.
std::optional<std::string> freshNonce() {
  std::string bytes(16, '\0');
  for (std::size_t filled = 0; filled < bytes.size();) {
    // getrandom may give fewer bytes than asked for: after 10 of 16 the next round asks for the
    // other 6, behind the first ones. A call interrupted by a signal is simply repeated.
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
    else if (errno != EINTR) return std::nullopt;
  }
  // 16 bytes make 24 characters, the last two of them padding.
  return platform::base64(bytes);
}

// Plain functions for the signals: G_CALLBACK does not take every lambda.
void serveScheme(WebKitURISchemeRequest* request, gpointer self) { static_cast<WebWindow*>(self)->serve(request); }

gboolean onMessageWithReply(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<WebWindow*>(self)->onScriptMessage(message, reply);
  // TRUE tells WebKit that the reply is taken care of, even if it is sent only after this handler
  // has returned.
  return TRUE;
}

void onLogMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  // The value belongs to result, so only the string made from it is freed.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::string line = takeString(jsc_value_to_string(value));
  std::fprintf(stderr, "[page] %s\n", line.c_str());
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer self) {
  // The result tells WebKit whether the decision has been made here; false leaves it to the
  // default handling.
  return static_cast<WebWindow*>(self)->decidePolicy(decision, type);
}

void onLoadChangedSignal(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  static_cast<WebWindow*>(self)->onLoadChanged(event);
}

// Creating windows is refused: no second view ever exists.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean onButtonPressSignal(GtkWidget*, GdkEventButton* event, gpointer self) {
  static_cast<WebWindow*>(self)->onButtonPress(event);
  return FALSE;  // the page still gets the press
}

gboolean onButtonReleaseSignal(GtkWidget*, GdkEventButton* event, gpointer self) {
  static_cast<WebWindow*>(self)->onButtonRelease(event);
  return FALSE;
}

// The browser's own menu (Back, Reload, Inspect, Open Link…) has no place in an
// application window: only the editing actions stay, and no menu when none is left.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  static constexpr WebKitContextMenuAction kEditing[] = {
      WEBKIT_CONTEXT_MENU_ACTION_CUT,        WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,      WEBKIT_CONTEXT_MENU_ACTION_DELETE,
      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
  };
  // Removing an item changes the menu's own list, so the loop walks a copy.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* node = items; node; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    // Separators and items without a stock action are not among the editing actions, so they go as
    // well.
    WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    if (std::find(std::begin(kEditing), std::end(kEditing), action) == std::end(kEditing)) {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // TRUE keeps an empty menu from being shown.
  return webkit_context_menu_get_n_items(menu) == 0;
}

gboolean onConfigureSignal(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  static_cast<WebWindow*>(self)->onConfigure(event);
  return FALSE;
}

gboolean onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "the page's process ended (%s); reloading\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  // The reload starts a new load, so onLoadChanged() marks the page as not ready and drops the
  // blobs meant for the dead one.
  webkit_web_view_reload(view);
  return TRUE;
}

void onAutomationStartedSignal(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  static_cast<WebWindow*>(self)->onAutomationStarted(session);
}

// An automation session gets the window's existing view, passed as user data, instead of a new
// one.
WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

// Serves both the window's "destroy" and the view's "close", so either one ends the main loop.
void quitMainLoop(GtkWidget*, gpointer) { gtk_main_quit(); }

// Ctrl+Q quits, whatever has the focus.
gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
  // The mask drops Num Lock and Caps Lock from the state, and the key is lowered below, so neither
  // lock disables the shortcut. The comparison is exact: Ctrl+Shift+Q does not quit.
  GdkModifierType modifiers = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  if (modifiers == GDK_CONTROL_MASK && gdk_keyval_to_lower(event->keyval) == GDK_KEY_q) {
    gtk_main_quit();
    return TRUE;
  }
  return FALSE;
}

// Cut, copy, paste and select all work in the page's text boxes on their
// own; undo and redo WebKitGTK leaves to the application. Connected after the
// window's own handler: a key reaches here only when the page did not take it
// (the view hands back the keys its page left alone), so an editor of the
// page's own with its own history keeps Ctrl+Z, and text boxes get the
// browser's undo.
gboolean onKeyPressLeftByPage(GtkWidget*, GdkEventKey* event, gpointer view) {
  // Shift turns the key into a capital Z, so it is lowered before comparing. Ctrl+Z gives undo;
  // Ctrl+Shift+Z and Ctrl+Y give redo.
  GdkModifierType modifiers = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  guint key = gdk_keyval_to_lower(event->keyval);
  const char* command = nullptr;
  if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_z) command = WEBKIT_EDITING_COMMAND_UNDO;
  if ((modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_z) ||
      (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_y)) {
    command = WEBKIT_EDITING_COMMAND_REDO;
  }
  // FALSE lets GTK go on with a key that is no editing shortcut.
  if (command == nullptr) return FALSE;
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
  return TRUE;
}

}  // namespace

// The three steps depend on each other: the view is created inside the context, and the window
// takes in the view. Nothing is loaded until load() is called.
WebWindow::WebWindow(const Manifest& manifest, const WebWindowOptions& options, shell::BlobStore& blobs)
    : manifest_(manifest), blobs_(blobs) {
  createContext(options);
  createView(options.automation);
  createWindow();
}

WebWindow::~WebWindow() {
  // Drops the reference that createContext() obtained; the view holds one of its own.
  if (context_) g_object_unref(context_);
}

// Sets up storage, sandbox and the application's URL scheme. All of it has to be in place before
// the view starts its web process.
void WebWindow::createContext(const WebWindowOptions& options) {
  // Explicit folders: WebKit's defaults would scatter them under the user's home.
  std::string data = (options.dataDir / "webkit").string();
  std::string cache = (options.cacheDir / "webkit").string();
  WebKitWebsiteDataManager* dataManager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                      nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(dataManager);
  // The context keeps the data manager alive from here on.
  g_object_unref(dataManager);
  // WebKit accepts this only before the first web process is started.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Every request for the scheme now arrives in serve() of this window, passed as user data.
  webkit_web_context_register_uri_scheme(context_, kAppScheme, serveScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Without this the page would not count as a secure context, and some web APIs would be missing
  // from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  // Automation has two halves that must agree: the context allows a session here, and createView()
  // marks the view as controlled by one.
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(onAutomationStartedSignal), this);
  }
}

// Registers the message handlers and start scripts first and creates the view last, so that the
// very first document already has them.
void WebWindow::createView(bool automation) {
  contentManager_ = webkit_user_content_manager_new();
  // A null world name means the page's own script world, where the page can see the handler. The
  // name has to match the signal detail below and the one in the guard script.
  webkit_user_content_manager_register_script_message_handler_with_reply(contentManager_, "corvane", nullptr);
  g_signal_connect(contentManager_, "script-message-with-reply-received::corvane", G_CALLBACK(onMessageWithReply),
                   this);
  webkit_user_content_manager_register_script_message_handler(contentManager_, "corvaneLog");
  g_signal_connect(contentManager_, "script-message-received::corvaneLog", G_CALLBACK(onLogMessage), this);
  // Only the top frame's console is forwarded, whereas the guard below goes into every frame.
  WebKitUserScript* logScript =
      webkit_user_script_new(kLogForwardingScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contentManager_, logScript);
  // The content manager has its own reference to the script.
  webkit_user_script_unref(logScript);
  WebKitUserScript* guardScript =
      webkit_user_script_new(messageGuardScript().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contentManager_, guardScript);
  webkit_user_script_unref(guardScript);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // Without a GPU, compositing runs through OpenGL emulated on the processor:
  // a frame of the whole window then costs about twice what painting it
  // directly does, time taken from the worker and the page while rows stream in.
  if (!platform::hasUsableRenderNode())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Context, content manager and the automation flag can be set only while the view is
  // constructed, so all of them go in through g_object_new.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       contentManager_, "settings", settings, "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(contentManager_);  // the view holds it now
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChangedSignal), this);
  g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onButtonPressSignal), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(onButtonReleaseSignal), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  // WebDriver ends its session by closing the view: the application ends with it.
  g_signal_connect(view_, "close", G_CALLBACK(quitMainLoop), nullptr);
}

void WebWindow::createWindow() {
  const auto& spec = manifest_.window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_default_size(window_, spec.width, spec.height);
  // The minimum size is a hint to the window manager; only the fields named by GDK_HINT_MIN_SIZE
  // are read.
  GdkGeometry limits{};
  limits.min_width = spec.minWidth;
  limits.min_height = spec.minHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, spec.resizable);
  gtk_window_set_decorated(window_, spec.decorations);
  gtk_window_set_accept_focus(window_, TRUE);
  gtk_window_set_focus_on_map(window_, spec.focus);
  // The container takes over the view's floating reference, so the view now lives as long as its
  // parent keeps it.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(quitMainLoop), nullptr);
  // Runs before the window's own handler, which would pass the key to the page; that is why Ctrl+Q
  // works wherever the focus is.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
  g_signal_connect_after(window_, "key-press-event", G_CALLBACK(onKeyPressLeftByPage), view_);
  g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigureSignal), this);
}

// Starts the page and shows the window if the manifest wants it visible; an invisible window still
// loads its page.
void WebWindow::load() {
  // The address starts with kAppOrigin, so decidePolicy() lets it through.
  std::string start = std::string(kAppOrigin) + manifest_.window.url;
  webkit_web_view_load_uri(view_, start.c_str());
  if (manifest_.window.visible) gtk_widget_show_all(GTK_WIDGET(window_));
  // Gives keys to the page without a click into it first.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Answers a request for the application's scheme. A blob part comes from blobs_, everything else
// from the embedded assets, and whatever cannot be found gets a 404.
void WebWindow::serve(WebKitURISchemeRequest* request) {
  const std::string& csp = manifest_.csp;
  // Captures by reference, so it may be called only while serve() is running.
  const auto notFound = [&] { respond(request, 404, "not found", "text/plain; charset=utf-8", csp, false); };
  shell::AppRequest asked =
      shell::routeAppRequest(webkit_uri_scheme_request_get_uri(request), webkit_uri_scheme_request_get_path(request));
  if (const auto* blobPart = std::get_if<shell::BlobPartRequest>(&asked)) {
    // A part of a JSON text or of a raw text, whole UTF-8 either way.
    std::optional<std::string> blob = blobs_.take(blobPart->id, blobPart->part);
    if (!blob) return notFound();
    return respond(request, 200, std::move(*blob), "text/plain; charset=utf-8", csp, false);
  }
  const auto* assetPath = std::get_if<shell::AssetRequest>(&asked);
  // An unknown route, a missing asset and a failed decompression all leave contents empty and
  // share the one check below. Past that check asset is not null.
  const embedded::Asset* asset = assetPath ? embedded::findAsset(assetPath->path) : nullptr;
  auto contents = asset ? embedded::decompress(*asset) : std::nullopt;
  if (!contents) return notFound();
  if (std::string_view(asset->contentType).starts_with("text/html")) {
    // Each load of the page gets its own nonce, in its policy and its text.
    const std::optional<std::string> nonce = freshNonce();
    // Without a nonce the page is not served at all, instead of being sent with a guessable one.
    if (!nonce) return respond(request, 500, "no random bytes for the page", "text/plain; charset=utf-8", csp, false);
    // The same nonce must go into the text and the policy, or the page's styles would be refused.
    // A stored copy would repeat an old nonce, so the answer is not cacheable.
    return respond(request, 200, shell::pageWithStyleNonce(std::move(*contents), *nonce),
                   std::string(asset->contentType), shell::policyWithStyleNonce(csp, *nonce), false);
  }
  respond(request, 200, std::move(*contents), std::string(asset->contentType), csp, true);
}

// Handles one call from the page. Size and nesting are checked on the serialised text before it is
// parsed, and a refusal goes back through the same Reply as a normal answer.
void WebWindow::onScriptMessage(JSCValue* message, WebKitScriptMessageReply* reply) {
  // The answer may come long after this signal handler returns, so the reply and the script
  // context are both kept alive until then.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  // The callback gives back both references at its end, so it must run exactly once: a second run
  // would use freed objects, and none would leak them.
  shell::Reply answer(*mainThread_, blobs_, [reply, context](bool ok, std::string payload) {
    if (ok) {
      // On success the payload is JSON text and becomes a script value in the context the message
      // came from. On failure it is the plain message of the error the page's promise is rejected
      // with.
      JSCValue* value = jsc_value_new_from_json(context, payload.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, payload.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  // A message without a JSON form, such as undefined, gives null, which becomes an empty text.
  std::string text = takeString(jsc_value_to_json(message, 0));
  if (text.size() > shell::kMaxMessageBytes) {
    // Shifting by 20 bits turns bytes into MiB: 8388608 becomes 8. A text of exactly the limit is
    // still accepted.
    return answer.reject("message refused: larger than " + std::to_string(shell::kMaxMessageBytes >> 20) + " MiB");
  }
  if (!shell::jsonNestingWithin(text, shell::kMaxMessageDepth)) {
    return answer.reject("message refused: nested deeper than " + std::to_string(shell::kMaxMessageDepth) + " levels");
  }
  // The last argument turns exceptions off: bad JSON gives a discarded value, which
  // handleMessage() has to deal with.
  shell::Json call = shell::Json::parse(text, nullptr, false);
  bridge_->handleMessage(call, answer);
}

bool WebWindow::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Only the two navigation types may be cast below; for a response WebKit's default handling
  // applies.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  // The view borrows the request's own string, which lasts for the duration of this call.
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The window shows the app's own page only; new windows are never opened.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kAppOrigin)) {
    webkit_policy_decision_use(decision);
  } else {
    // The precision is given because a string_view carries its length and promises no terminating
    // NUL.
    std::fprintf(stderr, "navigation refused: %.*s\n", static_cast<int>(uri.size()), uri.data());
    webkit_policy_decision_ignore(decision);
  }
  // Both branches have settled the decision, so WebKit must not apply its default on top.
  return true;
}

void WebWindow::onLoadChanged(WebKitLoadEvent event) {
  // A new document has no receivers yet; it says when it is ready. What the old
  // one never fetched would only take up memory.
  if (event != WEBKIT_LOAD_STARTED) return;
  // A load can start before a bridge is set, hence the check.
  if (bridge_) bridge_->setPageReady(false);
  blobs_.clear();
}

void WebWindow::onButtonPress(GdkEventButton* event) {
  // A double click also sends a GDK_2BUTTON_PRESS event, which is ignored here. The root
  // coordinates and the time are what startDragging() later hands to the window manager.
  if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
    lastPrimaryPress_ = Press{event->button, event->x_root, event->y_root, event->time};
  }
}

void WebWindow::onButtonRelease(GdkEventButton* event) {
  // The page asks for a move after its own press handler ran; once the button is
  // up, a late request must not leave the window following the pointer.
  if (event->button == GDK_BUTTON_PRIMARY) lastPrimaryPress_.reset();
}

void WebWindow::onConfigure(GdkEventConfigure* event) {
  // Configure events also come when the window is only moved; these stop here, so onResize_ hears
  // of real size changes alone.
  if (event->width == lastWidth_ && event->height == lastHeight_) return;
  // The new size is stored before the callback, so an event arriving during it with the same size
  // is ignored.
  lastWidth_ = event->width;
  lastHeight_ = event->height;
  if (onResize_) onResize_();
}

void WebWindow::onAutomationStarted(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, manifest_.identity.productName.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session will ask for a view to drive and is given view_ through onAutomationCreateView().
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), view_);
}

// Runs a script without waiting for it. No callback is passed, so its result and any error it
// throws are dropped.
void WebWindow::evaluateScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

namespace {

// A GVariant string holding `text` without a copy; a text that is not valid
// UTF-8 (a GVariant string must be) has the bad bytes replaced first.
GVariant* variantString(std::string text) {
  // An embedded NUL fails this test as well, and a GVariant string may not contain one either.
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  // The string moves to the heap because the variant outlives this call; its free function deletes
  // it. "abc" is handed over as 4 bytes. The TRUE below makes GLib skip its own check of the data,
  // so the validation above must come first.
  auto* owned = new std::string(std::move(text));
  // The serialised form of a string is its bytes and the terminating NUL.
  return g_variant_new_from_data(G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
                                 [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

}  // namespace

// Hands the page its events together with larger texts, which travel as separate values under
// their ids and so need no escaping into script source.
void WebWindow::deliverTexts(std::string events, std::vector<std::pair<std::string, std::string>> texts) {
  GVariantBuilder attached;
  g_variant_builder_init(&attached, G_VARIANT_TYPE_VARDICT);
  // The variant is floating and the builder takes it over, so there is nothing to release here.
  // Each text is moved out and left unusable.
  for (auto& [id, text] : texts) g_variant_builder_add(&attached, "{sv}", id.c_str(), variantString(std::move(text)));
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "events", variantString(std::move(events)));
  g_variant_builder_add(&arguments, "{sv}", "texts", g_variant_builder_end(&attached));
  // WebKit makes every key of the arguments a parameter of this function body, so these two names
  // must match the keys added above.
  static constexpr std::string_view kBody = "window.__corvaneReceiveTexts(events, texts)";
  // The call takes over the floating arguments. With no callback given, a failure in the page is
  // not reported here.
  webkit_web_view_call_async_javascript_function(view_, kBody.data(), static_cast<gssize>(kBody.size()),
                                                 g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

double WebWindow::scaleFactor() { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

Point WebWindow::innerPosition() {
  gint x = 0, y = 0;
  // There is no GDK window before the widget is realised; the position is then 0, 0.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(view_));
  if (gdk) gdk_window_get_origin(gdk, &x, &y);
  return {static_cast<double>(x), static_cast<double>(y)};
}

Point WebWindow::outerPosition() {
  GdkRectangle frame{};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // The frame includes the window manager's title bar and borders, unlike the origin of the view
  // in innerPosition().
  if (gdk) gdk_window_get_frame_extents(gdk, &frame);
  return {static_cast<double>(frame.x), static_cast<double>(frame.y)};
}

Size WebWindow::innerSize() {
  gint width = 0, height = 0;
  // This is the size without the window manager's decorations; outerSize() adds them.
  gtk_window_get_size(window_, &width, &height);
  return {static_cast<double>(width), static_cast<double>(height)};
}

Size WebWindow::outerSize() {
  GdkRectangle frame{};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk) gdk_window_get_frame_extents(gdk, &frame);
  return {static_cast<double>(frame.width), static_cast<double>(frame.height)};
}

namespace {
GdkWindowState stateOf(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // No flags are set before the window is realised, so isFullscreen() and isMinimized() then
  // answer false.
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}
Monitor monitorRecord(GdkMonitor* monitor) {
  GdkRectangle area{};
  // The geometry is in application pixels; multiplied by the scale factor it gives device pixels.
  gdk_monitor_get_geometry(monitor, &area);
  const char* model = gdk_monitor_get_model(monitor);
  return {model ? model : "", {static_cast<double>(area.x), static_cast<double>(area.y)},
          {static_cast<double>(area.width), static_cast<double>(area.height)},
          static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
}
}  // namespace

bool WebWindow::isFullscreen() { return stateOf(window_) & GDK_WINDOW_STATE_FULLSCREEN; }
bool WebWindow::isMaximized() { return gtk_window_is_maximized(window_); }
bool WebWindow::isMinimized() { return stateOf(window_) & GDK_WINDOW_STATE_ICONIFIED; }
bool WebWindow::isFocused() { return gtk_window_is_active(window_); }
bool WebWindow::isDecorated() { return gtk_window_get_decorated(window_); }
bool WebWindow::isResizable() { return gtk_window_get_resizable(window_); }
// Tells whether the window has been shown, not whether it can be seen: one that is minimised or
// covered still counts.
bool WebWindow::isVisible() { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
std::string WebWindow::title() {
  const char* text = gtk_window_get_title(window_);
  return text ? text : "";
}

std::optional<Monitor> WebWindow::currentMonitor() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // Before the window is realised it is on no monitor yet, so there is no answer.
  if (!gdk) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return std::nullopt;
  return monitorRecord(monitor);
}

std::vector<Monitor> WebWindow::availableMonitors() {
  std::vector<Monitor> monitors;
  // The display is known even before the window is realised, so unlike currentMonitor() this needs
  // no GDK window.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    monitors.push_back(monitorRecord(gdk_display_get_monitor(display, i)));
  }
  return monitors;
}

// GTK 3 has no single dark-mode flag to ask, so either the preference or the theme's name decides:
// "Adwaita-dark" gives "dark", and "Adwaita" without the preference gives "light".
std::string WebWindow::theme() {
  gboolean preferDark = FALSE;
  gchar* themeName = nullptr;
  // g_object_get returns a copy of the theme name, which takeString() frees.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name",
               &themeName, nullptr);
  std::string name = takeString(themeName);
  bool dark = preferDark || name.find("dark") != std::string::npos || name.find("Dark") != std::string::npos;
  return dark ? "dark" : "light";
}

void WebWindow::setTitle(const std::string& title) { gtk_window_set_title(window_, title.c_str()); }
void WebWindow::setDecorations(bool decorations) { gtk_window_set_decorated(window_, decorations); }

// Lets the window manager move the window with the pointer, continuing from the press that
// onButtonPress() stored. It fails when there was none or when the button is already up again.
std::optional<Failure> WebWindow::startDragging() {
  if (!lastPrimaryPress_) return Failure{"no pointer press to move the window with"};
  const Press& press = *lastPrimaryPress_;
  gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), static_cast<gint>(press.xRoot),
                             static_cast<gint>(press.yRoot), press.time);
  // One press starts at most one move. Once the window manager has the pointer, the release may
  // never reach onButtonRelease(), so the press is cleared here. This has to come last, because
  // press refers into the optional.
  lastPrimaryPress_.reset();
  return std::nullopt;
}

}  // namespace platform::linux_gtk
