/*
 * Connects the control panel to a Linux desktop: it keeps the login entry file and starts helper
 * programs for folders and web addresses. The entry is built as text, written to a temporary file
 * and renamed into place; reading it back decides whether autostart counts as on. Helpers go
 * through spawnThen, which returns at once and leaves the waiting to a detached thread. That
 * thread can run a follow-up, which is how showing a file falls back to opening its folder.
 */
#include "gui/autostart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace kevo::gui {
namespace {

namespace fs = std::filesystem;

// A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and $HOME/.config is
// used instead.
std::string configHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

// Reads the link the kernel keeps for the current process; an empty result means it could not be
// read, and SetAutostart reports that.
std::string runningExe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// A desktop-entry Exec argument in double quotes: \ " ` $ escaped (and the
// entry-level backslash doubled), % doubled as field codes want.
std::string quoteExecArg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // The literal is two backslashes: the entry's string rules reduce them to one, and the Exec
    // quoting then uses that one to escape the character. So a$b is written as "a\\$b".
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      // Four backslashes for one, halved once by each of the two levels.
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// The --minimized switch stands outside the quotes, so it reaches the program as a separate
// argument even when the path holds spaces.
std::string autostartEntry(const std::string& exePath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=KEVO Proxy\n"
         "Comment=Context-pruning proxy for OpenAI-compatible AI servers\n"
         "Exec=" +
         quoteExecArg(exePath) +
         " --minimized\n"
         "Icon=kevo-proxy\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool openableURL(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool scheme = lower.starts_with("http://") || lower.starts_with("https://");
  if (!scheme || url.size() <= (lower.starts_with("https") ? 8u : 7u)) return false;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as control
  // characters.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

namespace {

// Starts argv (stdin from /dev/null) and reaps it on a detached thread, which
// then runs onExit with whether it exited with status 0.
bool spawnThen(const std::vector<std::string>& argv, std::function<void(bool)> onExit) {
  // False means that nothing was started and onExit will not run, so the caller must do its own
  // fallback in that case.
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument list must end in a null pointer. The others point into argv's strings, which stay
  // alive until the spawn returns.
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  // The lambda owns its copies because this function returns while the child may still run.
  // Waiting for the child keeps it from staying behind as a zombie.
  std::thread([pid, onExit = std::move(onExit)] {
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (onExit) onExit(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }).detach();
  return true;
}

// file:// URI of an absolute path, every byte outside the unreserved set and "/"
// percent-encoded (so the URI holds no quote of the D-Bus argument syntax).
std::string fileURI(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned keeps the table index within 0 to 15 and the isalnum argument valid. A space, 0x20,
  // becomes %20 and an apostrophe, 0x27, becomes %27.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool spawnDetached(const std::vector<std::string>& argv) {
  return spawnThen(argv, nullptr);
}

XdgDesktop::XdgDesktop(std::string exePath) : exe_(std::move(exePath)) {}

std::string XdgDesktop::entryPath() const {
  return configHome() + "/autostart/kevo-proxy.desktop";
}

bool XdgDesktop::AutostartEnabled() {
  std::ifstream in(entryPath());
  if (!in) return false;
  std::string line;
  // Both are needed because an entry file can exist and still be off: Hidden=true tells the
  // desktop to treat it as deleted, and an empty Exec= starts nothing.
  bool hidden = false, exec = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=") && !trimmed(line.substr(5)).empty()) exec = true;
    if (trimmed(line) == "Hidden=true") hidden = true;
  }
  return exec && !hidden;
}

std::string XdgDesktop::SetAutostart(bool on) {
  const std::string path = entryPath();
  if (!on) {
    if (::unlink(path.c_str()) != 0) return "remove " + path + ": " + std::strerror(errno);
    return {};
  }
  const std::string exe = exe_.empty() ? runningExe() : exe_;
  if (exe.empty()) return "cannot find the running executable";
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return "create " + fs::path(path).parent_path().string() + ": " + ec.message();
  // The temporary file sits in the same folder, so the rename replaces the entry in one step and a
  // login in between finds the old text or the new one, not half of it.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << autostartEntry(exe);
    // Pushes buffered text out before the stream is tested; otherwise a full disk might show only
    // when the file closes.
    out.flush();
    if (!out) {
      ::unlink(tmp.c_str());
      return "write " + tmp + ": " + std::strerror(errno);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return "rename " + tmp + ": " + std::strerror(e);
  }
  return {};
}

void XdgDesktop::OpenConfigFolder(const std::string& configPath) {
  std::error_code ec;
  const fs::path file = fs::absolute(configPath, ec);
  if (ec) return;
  // The file manager selects the file when it speaks the freedesktop interface;
  // otherwise the folder opens.
  const std::string folder = file.parent_path().string();
  // Holds its own copy of the folder, since it may run on the waiting thread after this function
  // has returned.
  const auto fallBack = [folder](bool shown) {
    if (!shown) spawnDetached({"xdg-open", folder});
  };
  // There are two ways to the fallback: gdbus exits with a failure, which reaches fallBack through
  // the thread, or it cannot be started at all, which is handled by the direct call. The last,
  // empty argument is the startup id that ShowItems expects.
  if (!spawnThen(
          {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
           "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
           "['" + fileURI(file.string()) + "']", ""},
          fallBack))
    fallBack(false);
}

void XdgDesktop::OpenURL(const std::string& url) {
  if (openableURL(url)) spawnDetached({"xdg-open", url});
}

}  // namespace kevo::gui
