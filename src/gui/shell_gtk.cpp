// The desktop window, built as the module kevo-proxy-gtk.so: GTK 3 +
// WebKitGTK 4.1, the tray icon (Ayatana AppIndicator) and the single-instance
// hand-over (GtkApplication's unique id). Everything it needs from the proxy
// comes through ShellHost.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "gui/shell_module.h"

namespace kevo::gui {
namespace {

// Identifies the running instance: a second launch that registers the same id becomes the remote
// one in runDesktop. Builds with different ids would run side by side.
constexpr const char* kAppId = "io.github.kevoproxy.KevoProxy";
constexpr const char* kTitle = "KEVO Proxy v" KEVO_VERSION;
// The scheme must match the one buildWindow registers, and the whole string the prefix
// onDecidePolicy lets through; otherwise the window's first load is refused.
constexpr const char* kPageURI = "kevo://app/";
constexpr const char* kOwnIcon = "kevo-proxy";
constexpr const char* kFallbackIcon = "network-server";

// Everything the GTK callbacks reach. Lives until the process ends: the
// statistics thread may still post work after the loop stopped.
struct Shell {
  ShellHost& host;
  bool minimized = false;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  bool lastRunning = false;
  bool focused = false;
  int readyPolls = 0;
};

// Set once by runDesktop before a signal is connected, and not freed. It is global because the
// menu entries are plain function pointers that carry no state.
Shell* gShell = nullptr;

// Runs fn on the GTK thread.
template <class F>
void onUiThread(F fn) {
  // g_idle_add may be called from another thread but takes only a pointer, so the callable moves
  // to the heap and the callback that runs it also frees it. G_SOURCE_REMOVE keeps it from running
  // again on freed memory.
  auto* heap = new F(std::move(fn));
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* f = static_cast<F*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      heap);
}

// GTK thread only; other threads go through onUiThread. A script that comes before buildWindow has
// created the view is dropped.
void evalScript(const std::string& js) {
  if (gShell->view)
    webkit_web_view_evaluate_javascript(gShell->view, js.c_str(), static_cast<gssize>(js.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void showWindow() {
  // onWindowState hides a minimised window, so it can be both hidden and iconified: showing alone
  // would leave it minimised, hence the deiconify before it is raised.
  gtk_widget_show(gShell->window);
  gtk_window_deiconify(GTK_WINDOW(gShell->window));
  gtk_window_present(GTK_WINDOW(gShell->window));
}

std::string tooltipFor(bool running, const std::string& addr) {
  return running ? "KEVO Proxy — running on " + addr : "KEVO Proxy — stopped";
}

void setTooltip(const std::string& text) {
  app_indicator_set_title(gShell->tray, text.c_str());
}

// May be called from a worker thread, as the Quit entry does. Ends the main loop, so
// g_application_run in runDesktop returns.
void quitApp() {
  onUiThread([] { g_application_quit(G_APPLICATION(gShell->app)); });
}

// A page call: {"id":N,"method":"Name","args":[...]}. Runs the method off the
// GTK thread (some wait for the network) and answers by script.
void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) return;
  gchar* raw = jsc_value_to_string(v);
  std::string text = raw ? raw : "";
  g_free(raw);
  // Each call gets its own thread, so answers can arrive out of order; the id in the script pairs
  // them with their calls. A malformed message gives an empty script and no answer.
  std::thread([text = std::move(text)] {
    std::string js = gShell->host.answerPageCall(text);
    if (!js.empty()) onUiThread([js = std::move(js)] { evalScript(js); });
  }).detach();
}

void sendEvent(const std::string& script) {
  onUiThread([js = script] { evalScript(js); });
}

// Serves the embedded page; nothing is read from disk or the network.
void onPageRequest(WebKitURISchemeRequest* req, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(req);
  if (path != "/" && path != "/index.html") {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  const std::string_view html = gShell->host.pageHtml();
  // The stream reads the page's bytes in place, without a copy or a free function, so they must
  // stay valid after this callback returns.
  GInputStream* in =
      g_memory_input_stream_new_from_data(html.data(), static_cast<gssize>(html.size()), nullptr);
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(html.size()), "text/html");
  g_object_unref(in);
}

// Only the embedded page is ever shown in the window.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                        gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      g_str_has_prefix(uri, "kevo://app/"))
    return FALSE;
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// TRUE keeps the window open, FALSE lets GTK destroy it. With the proxy running, a close only
// sends the page a question; with it stopped, the program quits at once.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
  if (gShell->host.proxyRunning()) {
    gShell->host.askConfirmExit();
    return TRUE;  // the page asks; its answer calls QuitApp
  }
  g_application_quit(G_APPLICATION(gShell->app));
  return FALSE;
}

gboolean onWindowState(GtkWidget* w, GdkEventWindowState* e, gpointer) {
  // changed_mask alone would also match a restore, where the bit changes to clear; both tests
  // together catch only the moment of minimising.
  if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
      (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
    gtk_widget_hide(w);  // minimise hides to the tray
  return FALSE;
}

// Diagnostics for the log (and the window test): one line once the page has
// loaded and answered its first calls; a snapshot when KEVO_WINDOW_SNAPSHOT names a file.
void pollReady() {
  // Yields an empty string until the page marks itself ready, then the status label's text, so an
  // empty result below means ask again.
  const char* js =
      "document.body && document.body.dataset.ready === '1' ? "
      "document.getElementById('statusLabel').textContent : ''";
  webkit_web_view_evaluate_javascript(
      gShell->view, js, -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        gchar* s = v ? jsc_value_to_string(v) : nullptr;
        const std::string status = s ? s : "";
        g_free(s);
        if (v) g_object_unref(v);
        if (status.empty()) {
          // Up to 119 retries 250 ms apart, just under 30 s, then it gives up without a log line.
          // The counter is not reset, so a later load continues from it.
          if (++gShell->readyPolls < 120)
            g_timeout_add(
                250,
                [](gpointer) -> gboolean {
                  pollReady();
                  return G_SOURCE_REMOVE;
                },
                nullptr);
          return;
        }
        gShell->host.log("window: control panel ready (" + status + ")");
        if (const char* shot = std::getenv("KEVO_WINDOW_SNAPSHOT"); shot && *shot) {
          webkit_web_view_get_snapshot(
              gShell->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
              [](GObject* src2, GAsyncResult* res2, gpointer path) {
                cairo_surface_t* surf =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src2), res2, nullptr);
                if (!surf) return;
                cairo_surface_write_to_png(surf, static_cast<const char*>(path));
                cairo_surface_destroy(surf);
                gShell->host.log("window: snapshot written");
              },
              const_cast<char*>(shot));
        }
      },
      nullptr);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev == WEBKIT_LOAD_FINISHED) pollReady();
}

GtkWidget* buildMenu() {
  GtkWidget* menu = gtk_menu_new();
  const auto item = [&](const char* label, void (*fn)()) {
    GtkWidget* it = gtk_menu_item_new_with_label(label);
    g_signal_connect(it, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer f) {
                       reinterpret_cast<void (*)()>(f)();
                     }),
                     reinterpret_cast<gpointer>(fn));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
    return it;
  };
  const auto separator = [&] {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  };
  item("Start / Stop proxy", [] {
    // The listener's start and stop wait for its thread: off the GTK thread.
    std::thread([] { gShell->host.toggleProxy(); }).detach();
  });
  separator();
  GtkWidget* open = item("Open KEVO Proxy", [] { showWindow(); });
  separator();
  item("Quit", [] {
    // stopProxy runs off the GTK thread, so the window stays responsive; quitApp then posts the
    // quit back to that thread.
    std::thread([] {
      gShell->host.stopProxy();
      quitApp();
    }).detach();
  });
  gtk_widget_show_all(menu);
  // A middle click (or the host's activation) on the icon opens the window.
  app_indicator_set_secondary_activate_target(gShell->tray, open);
  return menu;
}

// The program's own icon once installed; a build tree's theme has none.
const char* iconName() {
  return gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kOwnIcon) ? kOwnIcon : kFallbackIcon;
}

void buildWindow() {
  Shell& sh = *gShell;
  sh.window = gtk_application_window_new(sh.app);
  gtk_window_set_title(GTK_WINDOW(sh.window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(sh.window), 500, 700);
  // A window that cannot be resized takes its size from this request, not from the default size,
  // so this line is what fixes it at 500 by 700.
  gtk_widget_set_size_request(sh.window, 500, 700);
  gtk_window_set_resizable(GTK_WINDOW(sh.window), FALSE);
  gtk_window_set_icon_name(GTK_WINDOW(sh.window), iconName());

  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "kevo", onPageRequest, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(ctx), "kevo");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::kevo", G_CALLBACK(onScriptMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "kevo");
  sh.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  const GdkRGBA bg{32 / 255.0, 32 / 255.0, 36 / 255.0, 1.0};
  webkit_web_view_set_background_color(sh.view, &bg);
  g_signal_connect(sh.view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(sh.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  gtk_container_add(GTK_CONTAINER(sh.window), GTK_WIDGET(sh.view));
  g_signal_connect(sh.window, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(sh.window, "window-state-event", G_CALLBACK(onWindowState), nullptr);

  // Sink and hooks are in place before the page loads, so its first calls and events find them.
  sh.host.subscribePageEvents(sendEvent);
  sh.host.setWindowHooks(quitApp, [](bool on) {
    onUiThread([on] { gtk_window_set_keep_above(GTK_WINDOW(gShell->window), on); });
  });
  webkit_web_view_load_uri(sh.view, kPageURI);
  // Showing the window does not show its child, so the view is shown even for a hidden start;
  // showWindow then needs only the window.
  gtk_widget_show(GTK_WIDGET(sh.view));
  if (!sh.minimized) gtk_widget_show(sh.window);

  sh.tray = app_indicator_new("kevo-proxy", iconName(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(sh.tray, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(sh.tray, GTK_MENU(buildMenu()));
  sh.lastRunning = sh.host.proxyRunning();
  setTooltip(tooltipFor(sh.lastRunning, sh.host.proxyAddr()));
  // A minimised start counts as already focused, so no tick raises the window when it is opened
  // later.
  sh.focused = sh.minimized;

  sh.host.startTicker([](bool running, const std::string& addr) {
    onUiThread([running, addr] {
      // Only a flip touches the tray: after a start with the proxy running, ticks of true, true,
      // false set the title once, at the third.
      if (running != gShell->lastRunning) {
        setTooltip(tooltipFor(running, addr));
        gShell->lastRunning = running;
      }
      // Brought to the front once, at the first tick it is visible.
      if (!gShell->focused && gtk_widget_get_visible(gShell->window)) {
        gtk_window_present(GTK_WINDOW(gShell->window));
        gShell->focused = true;
      }
    });
  });
}

// Runs in the first instance for its own start and again for a later launch; the window pointer
// tells the two apart.
void onActivate(GApplication*, gpointer) {
  if (!gShell->window) {
    buildWindow();
  } else {
    gShell->host.log("window: shown for a second launch");
    showWindow();
  }
}

// gtk_init_check reports a display that cannot be opened instead of ending the process, so the
// caller can fall back to the browser panel.
bool desktopAvailable() {
  return gtk_init_check(nullptr, nullptr);
}

int runDesktop(ShellHost& host, bool minimized) {
  gShell = new Shell{.host = host, .minimized = minimized};
  gShell->app = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gShell->app, "activate", G_CALLBACK(onActivate), nullptr);
  GError* err = nullptr;
  // Registering settles whether this is the first instance before the proxy is started; a second
  // launch must not compete for its port.
  if (!g_application_register(G_APPLICATION(gShell->app), nullptr, &err)) {
    host.log(std::string("desktop: ") + (err ? err->message : "cannot register the application"));
    if (err) g_error_free(err);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(gShell->app))) {
    // Another instance runs: run() asks it to activate (show its window) and returns.
    g_application_run(G_APPLICATION(gShell->app), 0, nullptr);
    host.log("another instance runs: it shows its window");
    return 0;
  }
  host.startProxy();
  // Our own options are not GApplication's: run without them.
  return g_application_run(G_APPLICATION(gShell->app), 0, nullptr);
}

constexpr ShellModule kModule{
    .version = kShellVersion, .desktopAvailable = desktopAvailable, .run = runDesktop};

}  // namespace
}  // namespace kevo::gui

// C linkage gives the loader a plain symbol name to look up, and default visibility exports it
// even when other symbols are hidden. The table is static, so the pointer holds while the module
// stays loaded.
extern "C" __attribute__((visibility("default"))) const kevo::gui::ShellModule* kevo_proxy_shell() {
  return &kevo::gui::kModule;
}
