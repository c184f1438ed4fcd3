/*
 * Turns what the process sees into the paths of the configuration and state files, and creates
 * private folders. processInputs gathers the arguments, folders and environment, and
 * resolveLocations picks from them by fixed precedence. fileLocations prefers the value stored by
 * useFileLocations; without one it resolves again with an empty configArg, so a --config choice
 * reaches its callers only once it has been stored. The mutex guards that stored value alone.
 */
#include "kevoproxy/config/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kevoproxy/config/config.h"

namespace kevo {

namespace {

constexpr const char* kAppFolder = "kevo-proxy";
constexpr const char* kConfigFile = "config.json";

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "/config.json" gives "/", and a bare "config.json" gives ".". A trailing slash is all that goes
// from "a/b/", which gives "a/b".
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool absolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

// The system's own tree: a package manager owns what is beside an executable there.
bool systemOwned(const std::string& dir) {
  // The slash in the prefix keeps a sibling such as "/usr2" from counting as "/usr".
  return dir == "/usr" || dir.starts_with("/usr/");
}

FileLocations besideConfig(std::string config, ConfigSource source) {
  // The folder is taken before config is moved into the result, since a moved-from string no
  // longer holds the path.
  std::string dir = parentOf(config);
  return {std::move(config), std::move(dir), source};
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string homeFromPasswd() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A zero return with a null found means the user has no entry. The strings in pw point into buf,
  // so pw_dir must be copied out before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  return found->pw_dir ? found->pw_dir : "";
}

std::mutex gMu;
std::optional<FileLocations> gFixed;

}  // namespace

std::string FileLocations::log() const {
  return join(stateDir, "kevo-proxy-gui.log");
}
std::string FileLocations::archive() const {
  return join(stateDir, "kevo-archive.jsonl");
}
std::string FileLocations::savings() const {
  return join(stateDir, "savings.jsonl");
}

FileLocations resolveLocations(const PathInputs& in) {
  if (!in.configArg.empty()) {
    // An explicit path wins even when no file exists there. "my.json" in "/work" becomes
    // "/work/my.json", with "/work" as the state folder.
    const std::string path = absolute(in.configArg) ? in.configArg : join(in.cwd, in.configArg);
    return besideConfig(path, ConfigSource::Argument);
  }
  if (!in.exeDir.empty() && !systemOwned(in.exeDir)) {
    const std::string beside = join(in.exeDir, kConfigFile);
    if (in.exists(beside)) return besideConfig(beside, ConfigSource::BesideExecutable);
  }
  const std::string inCwd = join(in.cwd, kConfigFile);
  if (in.exists(inCwd)) return besideConfig(inCwd, ConfigSource::WorkingDirectory);

  const bool homeKnown = absolute(in.home);
  const auto base = [&](const std::string& xdg, const char* underHome) -> std::string {
    if (absolute(xdg)) return xdg;
    return homeKnown ? join(in.home, underHome) : std::string();
  };
  const std::string configBase = base(in.xdgConfigHome, ".config");
  const std::string stateBase = base(in.xdgStateHome, ".local/state");
  // Both bases are needed: an absolute XDG_CONFIG_HOME with no state base still falls back to the
  // working directory, so the two are never split between schemes.
  if (configBase.empty() || stateBase.empty())
    return besideConfig(inCwd, ConfigSource::WorkingDirectory);
  return {join(join(configBase, kAppFolder), kConfigFile), join(stateBase, kAppFolder),
          ConfigSource::UserFolders};
}

PathInputs processInputs(std::string configArg) {
  PathInputs in;
  in.configArg = std::move(configArg);
  in.exeDir = ExeDir();
  char buf[4096];
  in.cwd = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
  in.xdgConfigHome = envOrEmpty("XDG_CONFIG_HOME");
  in.xdgStateHome = envOrEmpty("XDG_STATE_HOME");
  in.home = envOrEmpty("HOME");
  // HOME set to an empty string is looked up too, but a relative HOME is kept here and then
  // ignored by resolveLocations.
  if (in.home.empty()) in.home = homeFromPasswd();
  in.exists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  return in;
}

void useFileLocations(std::optional<FileLocations> locations) {
  std::lock_guard lk(gMu);
  gFixed = std::move(locations);
}

FileLocations fileLocations() {
  {
    // The lock ends with this block, so the file system checks below run without it.
    std::lock_guard lk(gMu);
    if (gFixed) return *gFixed;
  }
  return resolveLocations(processInputs({}));
}

std::string describeLocations(const FileLocations& l) {
  const char* from = "";
  switch (l.source) {
    case ConfigSource::Argument:
      from = "--config";
      break;
    case ConfigSource::BesideExecutable:
      from = "beside the executable";
      break;
    case ConfigSource::WorkingDirectory:
      from = "working directory";
      break;
    case ConfigSource::UserFolders:
      from = "user folders";
      break;
  }
  return "config: " + l.config + "\n" + "log: " + l.log() + "\n" + "archive: " + l.archive() +
         "\n" + "savings: " + l.savings() + "\n" + "chosen from: " + from + "\n";
}

std::string makePrivateDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return "create " + dir + ": not a directory";
  }
  // Parents come first because mkdir creates one level only. The recursion stops at "/", which is
  // its own parent, and at ".".
  if (const std::string parent = parentOf(dir); parent != dir && parent != ".") {
    if (std::string err = makePrivateDir(parent); !err.empty()) return err;
  }
  // EEXIST is accepted because another process may create the folder after the stat above, and
  // because for "a/b/" the parent step has already made it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return "create " + dir + ": " + std::strerror(errno);
  return {};
}

}  // namespace kevo
