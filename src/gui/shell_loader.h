#pragma once
// Finding and loading the desktop window module beside the executable.

#include <string>

#include "gui/shell_module.h"

namespace kevo::gui {

struct LoadedShell {
  const ShellModule* module = nullptr;  // null when it could not be loaded
  std::string error;                    // why not, when null
};

// Loads DIR/kevo-proxy-gtk.so (DIR: the executable's own directory, never a
// search path). The module stays loaded for the life of the process.
LoadedShell loadShellModule(const std::string& dir);

// True when the environment names a display GTK could open: DISPLAY,
// WAYLAND_DISPLAY, or the default Wayland socket in XDG_RUNTIME_DIR. Without
// one, the program stays headless without loading the window's libraries.
bool displayNamed();

}  // namespace kevo::gui
