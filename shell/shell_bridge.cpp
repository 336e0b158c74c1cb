/*
 * Answers the calls the page makes through `window.velumiShell` and reports file drags back to it.
 * `install_shell_bridge` makes one `Bridge` per view, connects drags and messages to it, and
 * injects the page script with origin, updater flag and frame token written in front. Calls arrive
 * in `on_message`, which checks page, token and operation, then replies at once or passes the
 * reply on to a dialog or the updater. Dialogs and drops widen the `PathScope` that file calls are
 * answered against, so a path is granted before the page hears of it.
 */
#include "shell/shell_bridge.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "shell/bridge_reply.h"
#include "shell/file_calls.h"
#include "shell/file_drops.h"
#include "shell/navigation_policy.h"
#include "shell/updater/updater_calls.h"

namespace velumi::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view bridge_log = "velumi::shell";
// The page script (`messageHandlers.velumiShell`) and the signal detail in `install_shell_bridge`
// spell this name out again; all three must agree or no call arrives.
constexpr const char* kHandler = "velumiShell";

// The page side: every call is one message, its promise the reply.
constexpr const char* kPageScript = R"JS((() => {
  if (location.origin !== appOrigin || window.top !== window) return;
  if (window.velumiShell || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.velumiShell) return;
  const handler = window.webkit.messageHandlers.velumiShell;
  const call = (op, args) => handler.postMessage(JSON.stringify(Object.assign({ op }, args || {}, { frameToken })));
  const fromBase64 = (text) => {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  };
  const toBase64 = (bytes) => {
    let raw = "";
    for (let i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(raw);
  };
  // A download or installation: its events are fetched until it ends.
  const runUpdate = async (kind, update, onEvent) => {
    const { session } = await call("updaterStart", { kind, version: update ? String(update.version) : undefined });
    for (;;) {
      const batch = await call("updaterEvents", { session });
      for (const event of batch.events) if (onEvent) onEvent(event);
      if (batch.done) {
        if (batch.error != null) throw new Error(batch.error);
        return;
      }
    }
  };
  // Files dragged onto the window from other programs, step by step.
  const dragDropListeners = new Set();
  Object.defineProperty(window, "__velumiShellDragDrop", {
    value: (event) => {
      for (const listener of dragDropListeners) {
        try { listener(event); } catch (error) { console.error(error); }
      }
    },
    writable: false, configurable: false,
  });
  const bridge = {
    platform: "linux",
    onDragDrop: (listener) => { dragDropListeners.add(listener); return () => { dragDropListeners.delete(listener); }; },
    openDialog: (o) => call("openDialog", { multiple: !!o.multiple, directory: !!o.directory, filters: o.filters || [] }),
    saveDialog: (o) => call("saveDialog", { defaultPath: String(o.defaultPath || "") }),
    readDir: (path) => call("readDir", { path }),
    readFile: (path) => call("readFile", { path }).then(fromBase64),
    writeFile: (path, bytes) => call("writeFile", { path, data: toBase64(bytes) }).then(() => undefined),
    mkdir: (path) => call("mkdir", { path }).then(() => undefined),
    openUrl: (url) => call("openUrl", { url: String(url) }).then(() => undefined),
    relaunch: () => call("relaunch").then(() => undefined),
    updater: hasUpdater ? Object.freeze({
      check: () => call("updaterCheck"),
      download: (update, onEvent) => runUpdate("download", update, onEvent),
      install: (update) => runUpdate("install", update),
      downloadAndInstall: (update, onEvent) => runUpdate("downloadAndInstall", update, onEvent),
    }) : undefined,
    window: Object.freeze({
      close: () => call("close").then(() => undefined),
      minimize: () => call("minimize").then(() => undefined),
      toggleMaximize: () => call("toggleMaximize").then(() => undefined),
      isMaximized: () => call("isMaximized"),
    }),
  };
  Object.defineProperty(window, "velumiShell", { value: Object.freeze(bridge), writable: false, configurable: false });
  // The page draws its own title bar: its empty stretches move the window,
  // a double click there maximises it.
  const onTitleBar = (event) => {
    const target = event.target;
    return target instanceof Element && (target.matches(".menubar, [data-window-drag]") || target.closest("[data-window-drag]") === target);
  };
  document.addEventListener("mousedown", (event) => {
    if (event.button === 0 && event.detail === 1 && onTitleBar(event)) { event.preventDefault(); void call("startDrag"); }
  });
  document.addEventListener("dblclick", (event) => {
    if (event.button === 0 && onTitleBar(event)) void call("toggleMaximize");
  });
})();)JS";

// Made by `install_shell_bridge` and owned by the view's object data. It is brace-initialised
// there by position, so a new or moved member needs the same change in that list.
struct Bridge {
  GtkWidget* window;
  GtkWidget* view;
  BridgeOptions options;
  // Starts with the application's own folders. Dialogs and drops add to it and nothing here takes
  // a grant back, so a grant lasts as long as the bridge.
  PathScope scope;
  std::unique_ptr<UpdaterCalls> updater_calls;
  // Handed to the main frame's bridge script alone (see `install_shell_bridge`).
  std::string frame_token;
};

// 128 random bits as hex.
std::string new_frame_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // No random source: no token the page could hold, so every call is refused.
    if (n <= 0) return {};
    filled += static_cast<std::size_t>(n);
  }
  std::string hex;
  // Two digits per byte, with a leading zero where needed (0x0a gives `0a`), so the 16 bytes make
  // 32 characters whatever their values.
  for (const unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Whether a call came from the main frame's bridge script: the message
// carries the token only that script holds.
bool from_main_frame(const Bridge& bridge, const json::Value& args) {
  const json::Value* token = args.find("frameToken");
  // An empty stored token is refused first: it would otherwise match an empty one sent in the
  // message.
  if (bridge.frame_token.empty() || token == nullptr || !token->is_string()) return false;
  const std::string& given = token->as_string();
  if (given.size() != bridge.frame_token.size()) return false;
  // Gathers the differing bits of all positions instead of stopping at the first mismatch, so the
  // time taken does not tell how much was right. `a` against `c` gives 0x61 ^ 0x63 = 0x02, which
  // stays set to the end.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < given.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ bridge.frame_token[i]);
  return differ == 0;
}

// Null for a missing member and for one of another type alike. The pointer leads into `args` and
// must not outlive it.
const std::string* string_member(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Missing members and other types count as false: the number 1 or the text "true" does not switch
// an option on.
bool bool_member(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// What is needed once the user answers, since `open_dialog` returns while the dialog is still up.
// It travels as the signal's data pointer, and `on_dialog_response` takes it back and frees it.
struct DialogCall {
  Bridge* bridge;
  std::unique_ptr<BridgeReply> reply;
  bool directory = false;
  bool save = false;
};

// Cancelling replies null. Otherwise each chosen path enters the scope first, and then the page
// gets a single path for a save or an array for an open, even if one file was picked.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response != GTK_RESPONSE_ACCEPT) {
    call->reply->value(nullptr);
  } else {
    json::Array chosen;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) {
      auto* name = static_cast<char*>(n->data);
      if (call->directory) {
        call->bridge->scope.grant_folder(name);
      } else {
        call->bridge->scope.grant_file(name);
      }
      chosen.emplace_back(std::string(name));
    }
    g_slist_free_full(names, g_free);
    if (call->save) {
      call->reply->value(chosen.empty() ? json::Value(nullptr) : chosen.front());
    } else {
      call->reply->value(chosen.empty() ? json::Value(nullptr) : json::Value(std::move(chosen)));
    }
  }
  // Drops the reference that `gtk_file_chooser_native_new` gave to `open_dialog`; a native dialog
  // has no parent container that would free it.
  g_object_unref(dialog);
}

// Turns the page's `filters` into chooser filters. Entries of the wrong shape are skipped rather
// than failing the call, so the dialog still opens.
void add_filters(GtkFileChooser* chooser, const json::Value& args) {
  const json::Value* filters = args.find("filters");
  if (filters == nullptr || !filters->is_array()) return;
  for (const json::Value& f : filters->as_array()) {
    const json::Value* extensions = f.find("extensions");
    if (extensions == nullptr || !extensions->is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (const std::string* name = string_member(f, "name")) gtk_file_filter_set_name(filter, name->c_str());
    for (const json::Value& e : extensions->as_array()) {
      if (!e.is_string()) continue;
      // Patterns are matched case-sensitively, hence both spellings: `png` adds `*.png` and
      // `*.PNG`.
      std::string lower = "*.", upper = "*.";
      for (char c : e.as_string()) {
        lower += g_ascii_tolower(c);
        upper += g_ascii_toupper(c);
      }
      gtk_file_filter_add_pattern(filter, lower.c_str());
      gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Shows a modal dialog and returns without waiting; the reply goes along in a `DialogCall` and is
// sent from `on_dialog_response`. For a save, the page's `directory`, `multiple` and `filters` are
// not looked at.
void open_dialog(Bridge& bridge, const json::Value& args, std::unique_ptr<BridgeReply> reply, bool save) {
  auto call = std::make_unique<DialogCall>();
  call->bridge = &bridge;
  call->directory = !save && bool_member(args, "directory");
  call->save = save;
  GtkFileChooserAction action = save             ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : call->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(save ? "Save" : "Open", GTK_WINDOW(bridge.window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // `/home/u/a.png` opens in `/home/u` with `a.png` filled in, if that folder exists; a bare
    // `a.png` or a missing folder only suggests the name.
    if (const std::string* suggested = string_member(args, "defaultPath"); suggested && !suggested->empty()) {
      fs::path p(*suggested);
      std::error_code error;
      if (p.is_absolute() && fs::is_directory(p.parent_path(), error))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  } else {
    gtk_file_chooser_set_select_multiple(chooser, bool_member(args, "multiple"));
    add_filters(chooser, args);
  }
  call->reply = std::move(reply);
  // `release` gives the call to the signal, so the reply has to be moved in before this line, and
  // `call` is null after it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Hands the move over to the window manager. The page's message carries no coordinates, so the
// pointer's present position on the screen is read, as GTK expects root coordinates. Button 1 is
// the left one, which the page's event numbers 0.
void start_drag(Bridge& bridge) {
  GdkDisplay* display = gtk_widget_get_display(bridge.window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(bridge.window), 1, x, y, GDK_CURRENT_TIME);
}

// Receives the messages posted to the handler. A refusal still sends an error, so that the page's
// promise is settled rather than left pending. TRUE tells WebKit that the reply is taken care of
// here, now or later.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw_reply,
                    gpointer data) {
  auto& bridge = *static_cast<Bridge*>(data);
  auto reply = std::make_unique<BridgeReply>(raw_reply, jsc_value_get_context(message));
  const char* page = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(bridge.view));
  // The address is asked for at each call because the view may have navigated since the last one;
  // having no address counts as foreign.
  if (page == nullptr || !is_app_origin(page, bridge.options.origin)) {
    log::warn(bridge_log, "refused a shell call from a foreign page", {{"page", page ? page : ""}});
    reply->error("not allowed from this page");
    return TRUE;
  }
  // Stays without members when the message is not a string or its text is not a JSON object; the
  // token check then refuses it.
  json::Value args;
  if (jsc_value_is_string(message)) {
    gchar* text = jsc_value_to_string(message);
    auto parsed = json::parse(text);
    g_free(text);
    if (parsed && parsed->is_object()) args = std::move(*parsed);
  }
  if (!from_main_frame(bridge, args)) {
    log::warn(bridge_log, "refused a shell call from a frame inside the page");
    reply->error("not allowed from this frame");
    return TRUE;
  }
  const std::string* op_member = string_member(args, "op");
  if (op_member == nullptr) {
    reply->error("malformed shell call");
    return TRUE;
  }
  const std::string op = *op_member;
  GtkWindow* window = GTK_WINDOW(bridge.window);
  if (op == "openDialog" || op == "saveDialog") {
    open_dialog(bridge, args, std::move(reply), op == "saveDialog");
  } else if (is_file_call(op)) {
    auto answer = answer_file_call(bridge.scope, op, args);
    if (answer) {
      reply->value(*answer);
    } else {
      reply->error(answer.error().to_string());
    }
  } else if (op == "openUrl") {
    const std::string* url = string_member(args, "url");
    if (url == nullptr || !opens_outside(*url)) {
      reply->error("only http, https, mailto and tel addresses open outside");
    } else {
      GError* error = nullptr;
      if (gtk_show_uri_on_window(window, url->c_str(), GDK_CURRENT_TIME, &error)) {
        reply->value(nullptr);
      } else {
        reply->error(error ? error->message : "failed to open the address");
        g_clear_error(&error);
      }
    }
  } else if (UpdaterCalls::handles(op) && bridge.updater_calls) {
    // Reached only when an updater was given; without one, a call such as `updaterCheck` ends at
    // the unknown-call error below.
    bridge.updater_calls->answer(op, args, std::move(reply));
  } else if (op == "relaunch") {
    // Replies first, since the callback ends the window and may take the page with it; `close`
    // keeps the same order.
    reply->value(nullptr);
    if (bridge.options.relaunch) bridge.options.relaunch();
  } else if (op == "close") {
    reply->value(nullptr);
    gtk_window_close(window);
  } else if (op == "minimize") {
    gtk_window_iconify(window);
    reply->value(nullptr);
  } else if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    reply->value(nullptr);
  } else if (op == "isMaximized") {
    reply->value(static_cast<bool>(gtk_window_is_maximized(window)));
  } else if (op == "startDrag") {
    start_drag(bridge);
    reply->value(nullptr);
  } else {
    reply->error("unknown shell call `" + op + "`");
  }
  return TRUE;
}

}  // namespace

bool is_app_origin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

namespace {

// A drop hands its files to the page the way a dialog does: they are in
// the scope from now on, a folder with everything under it.
void report_file_drag(Bridge& bridge, const FileDragEvent& event) {
  const char* page = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(bridge.view));
  // Nothing is granted or reported while the view shows a page of another origin.
  if (page == nullptr || !is_app_origin(page, bridge.options.origin)) return;
  for (const std::string& path : event.paths) {
    std::error_code error;
    // A path that cannot be examined counts as a file and gets the narrower grant.
    if (fs::is_directory(path, error)) {
      bridge.scope.grant_folder(path);
    } else {
      bridge.scope.grant_file(path);
    }
  }
  // Comes after the grants, so a listener can use the paths right away. The `&&` makes this do
  // nothing where the page script has not defined the function.
  const std::string script = "window.__velumiShellDragDrop && window.__velumiShellDragDrop(" +
                             file_drag_event_json(event) + ");";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(bridge.view), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void install_shell_bridge(GtkWidget* window, GtkWidget* view, BridgeOptions options) {
  // Copied first: the braces below are evaluated left to right, so `options` has already been
  // moved from when `PathScope` is built.
  auto own = options.own_folders;
  auto* bridge = new Bridge{window, view, std::move(options), PathScope(own), nullptr, new_frame_token()};
  if (bridge->options.updater) bridge->updater_calls = std::make_unique<UpdaterCalls>(bridge->options.updater);
  // From here the view owns the bridge and deletes it when it is itself finalised.
  g_object_set_data_full(G_OBJECT(view), "velumi-shell-bridge", bridge,
                         [](gpointer data) { delete static_cast<Bridge*>(data); });
  intercept_file_drags(view, [bridge](const FileDragEvent& event) { report_file_drag(*bridge, event); });
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  // The null world name means the page's own script world, which is also where
  // `webkit_user_script_new` places its script; in a different world the script would not see the
  // handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::velumiShell", G_CALLBACK(on_message), bridge);
  // Offered to the application's own page only; the handler checks again,
  // since any page could post to it. WebKit does not tell the handler which
  // frame posted, and every frame of the page may post (a frame of another
  // site inside the page, were there one): the script, injected into the
  // main frame alone, signs each call with a token no other frame is given.
  std::string source = "const appOrigin = " + json::to_text(json::Value(bridge->options.origin)) +
                       ";\nconst hasUpdater = " + (bridge->updater_calls ? "true" : "false") +
                       ";\nconst frameToken = " + json::to_text(json::Value(bridge->frame_token)) + ";\n" + kPageScript;
  // Injection at document start puts `window.velumiShell` in place before the page's own scripts
  // run.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace velumi::shell
