#pragma once
// Finding and loading the desktop window module: beside the executable, or in
// the library folder of an installed program.

#include <string>

#include "gui/shell_module.h"

namespace kevo::gui {

struct LoadedShell {
  const ShellModule* module = nullptr;  // null when it could not be loaded
  std::string error;                    // why not, when null
};

// The folder that holds the module for an executable in exeDir: exeDir when
// the module is there (a build tree, a portable copy), else the private module
// folder under PREFIX (lib/ARCH/kevo-proxy) for an executable in PREFIX/bin (an
// installed program). Never a search path.
std::string shellModuleDir(const std::string& exeDir);

// Loads DIR/kevo-proxy-gtk.so (DIR from shellModuleDir, never a search path).
// The module stays loaded for the life of the process.
LoadedShell loadShellModule(const std::string& dir);

// True when the environment names a display GTK could open: DISPLAY,
// WAYLAND_DISPLAY, or the default Wayland socket in XDG_RUNTIME_DIR. Without
// one, the program stays headless without loading the window's libraries.
bool displayNamed();

}  // namespace kevo::gui
