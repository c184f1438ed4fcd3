#pragma once
// The desktop window: GTK 3 + WebKitGTK 4.1, the tray icon (Ayatana
// AppIndicator) and the single-instance hand-over (GtkApplication's unique id).

#include <functional>
#include <string>

#include "gui/app.h"
#include "gui/web_bridge.h"
#include "kevoproxy/server/stats.h"

namespace kevo::gui {

struct DesktopRun {
  Server& server;
  ProxyApp& app;
  PageBridge& page;
  bool minimized = false;
  // Called once this process holds the single-instance lock, before the window
  // opens (starts the proxy); a second launch never calls it.
  std::function<void()> startProxy;
  // The statistics task: started by the shell, which adds its own work to each tick.
  std::function<void(std::function<void(const Stats&)>)> startTicker;
};

// True when a display can be opened (GTK initialises).
bool desktopAvailable();
// Runs the desktop program until it quits; returns the process exit code.
int runDesktop(int argc, char** argv, DesktopRun run);

}  // namespace kevo::gui
