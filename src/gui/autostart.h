#pragma once
// The desktop's side of the control panel: start at login, showing the
// configuration file, opening web addresses. One small interface so that the
// page's methods do not depend on the platform (and tests can stand in).

#include <string>
#include <vector>

namespace kevo::gui {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // True when the login entry exists and names a command.
  virtual bool AutostartEnabled() = 0;
  // Writes or removes the login entry; the error text, empty on success.
  virtual std::string SetAutostart(bool on) = 0;
  // Shows the file in the file manager; failures are ignored.
  virtual void OpenConfigFolder(const std::string& configPath) = 0;
  // Opens an http or https address in the default browser; anything else is ignored.
  virtual void OpenURL(const std::string& url) = 0;
};

// Linux: an XDG autostart entry (~/.config/autostart/kevo-proxy.desktop, or
// under $XDG_CONFIG_HOME), the freedesktop file-manager interface over D-Bus
// and xdg-open, each started with an argument vector, never through a shell.
class XdgDesktop : public Desktop {
 public:
  // exePath: the program to start at login; empty finds the running executable.
  explicit XdgDesktop(std::string exePath = {});
  bool AutostartEnabled() override;
  std::string SetAutostart(bool on) override;
  void OpenConfigFolder(const std::string& configPath) override;
  void OpenURL(const std::string& url) override;

  // The entry's path.
  std::string entryPath() const;

 private:
  std::string exe_;
};

// The autostart entry's text for an executable: Exec= holds the quoted path and --minimized.
std::string autostartEntry(const std::string& exePath);
// True for an absolute http:// or https:// address without control characters.
bool openableURL(const std::string& url);
// Starts argv without waiting and without a shell; false when it could not start.
bool spawnDetached(const std::vector<std::string>& argv);

}  // namespace kevo::gui
