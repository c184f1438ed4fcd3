/*
 * Picks the folder that holds the window module, loads it with dlopen and hands back its function
 * table, or an error text when the load, the entry lookup or the version check fails.
 */
#include "gui/shell_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

namespace kevo::gui {

std::string shellModuleDir(const std::string& exeDir) {
  struct stat st;
  if (::stat((exeDir + "/" + kShellModuleFile).c_str(), &st) == 0) return exeDir;
  // Installed: PREFIX/bin/kevo-proxy and PREFIX/KEVO_MODULE_SUBDIR/kevo-proxy-gtk.so.
  const auto slash = exeDir.rfind('/');
  // For "/opt/kevo/bin" the last slash starts "/bin", so the result is "/opt/kevo/" followed by
  // KEVO_MODULE_SUBDIR.
  if (slash != std::string::npos && exeDir.substr(slash) == "/bin")
    return exeDir.substr(0, slash) + "/" + KEVO_MODULE_SUBDIR;
  return exeDir;
}

LoadedShell loadShellModule(const std::string& dir) {
  const std::string path = dir + "/" + kShellModuleFile;
  // RTLD_NOW resolves every function symbol here, so a missing one fails the load rather than a
  // later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = ::dlerror();
    return {nullptr, err ? err : path + ": cannot be loaded"};
  }
  using Entry = const ShellModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kShellEntry));
  const ShellModule* module = entry ? entry() : nullptr;
  if (!module) {
    ::dlclose(handle);
    return {nullptr, path + ": no " + kShellEntry};
  }
  if (module->version != kShellVersion) {
    // module points into the library's own memory, so the number is copied before dlclose can
    // unmap it.
    const int version = module->version;
    ::dlclose(handle);
    return {nullptr, path + ": interface version " + std::to_string(version) + ", expected " +
                         std::to_string(kShellVersion)};
  }
  return {module, {}};
}

bool displayNamed() {
  const auto set = [](const char* name) {
    const char* v = std::getenv(name);
    // A variable set to empty text counts as unset.
    return v && *v;
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  return ::stat((std::string(runtime) + "/wayland-0").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace kevo::gui
