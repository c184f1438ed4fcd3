#pragma once
// The contract between the program and the desktop window module
// (kevo-proxy-gtk.so). The program loads the module only when it shows the
// window, so the headless program never maps GTK or WebKitGTK. The module links
// none of the core: the proxy, its settings, counters and logger live once, in
// the program, and the module reaches them only through ShellHost.
//
// Both sides are built from this header by the same build; kShellVersion
// guards against a module left over from another one.

#include <functional>
#include <string>
#include <string_view>

namespace kevo::gui {

inline constexpr int kShellVersion = 1;
inline constexpr const char* kShellModuleFile = "kevo-proxy-gtk.so";
inline constexpr const char* kShellEntry = "kevo_proxy_shell";

// What the program offers the window. Callable from any thread unless noted.
class ShellHost {
 public:
  // One line to the program's log.
  virtual void log(const std::string& line) = 0;
  // The control panel page.
  virtual std::string_view pageHtml() = 0;
  // A page call as the window's script message carries it:
  // {"id":N,"method":"Name","args":[...]}. Returns the script that hands the
  // answer to the page; empty for a malformed message. May wait for the
  // network: never call it on the GTK thread.
  virtual std::string answerPageCall(const std::string& message) = 0;
  // Every page event from now on goes to sink as a script for the page.
  virtual void subscribePageEvents(std::function<void(const std::string& script)> sink) = 0;
  // The window's close while the proxy runs: the page asks, its answer quits.
  virtual void askConfirmExit() = 0;
  // What the page's QuitApp and always-on-top setting do in the window.
  virtual void setWindowHooks(std::function<void()> quit,
                              std::function<void(bool)> setAlwaysOnTop) = 0;
  virtual bool proxyRunning() = 0;
  virtual std::string proxyAddr() = 0;
  // Called once this process holds the single-instance lock, before the window opens.
  virtual void startProxy() = 0;
  // The tray's Start / Stop and Quit; both wait for the listener's thread.
  virtual void toggleProxy() = 0;
  virtual void stopProxy() = 0;
  // Starts the 2 s statistics task; after the page's snapshot, each tick calls
  // tick with the proxy's state.
  virtual void startTicker(std::function<void(bool running, const std::string& addr)> tick) = 0;

 protected:
  ~ShellHost() = default;
};

// The module's side, returned by its one exported function, kShellEntry.
struct ShellModule {
  int version;
  // True when a display can be opened (GTK initialises).
  bool (*desktopAvailable)();
  // Runs the desktop program until it quits; returns the process exit code.
  int (*run)(ShellHost& host, bool minimized);
};

}  // namespace kevo::gui

extern "C" const kevo::gui::ShellModule* kevo_proxy_shell();
