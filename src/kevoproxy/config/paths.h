#pragma once
// Where the program keeps its files: the configuration file, and the folder of
// the log, the pruned-originals archive and the savings history. The choice is
// a pure function of what the process sees (its arguments, folders, environment
// and which files exist), so every rule is tested without touching a real home.

#include <functional>
#include <optional>
#include <string>

namespace kevo {

// What the choice depends on. Environment values are empty when unset.
struct PathInputs {
  std::string configArg;  // --config PATH; empty when not given
  std::string exeDir;     // folder of the running executable
  std::string cwd;        // working directory
  std::string xdgConfigHome;
  std::string xdgStateHome;
  std::string home;
  std::function<bool(const std::string& path)> exists;
};

enum class ConfigSource { Argument, BesideExecutable, WorkingDirectory, UserFolders };

struct FileLocations {
  std::string config;    // the configuration file (it may not exist yet)
  std::string stateDir;  // the folder of the log, the archive and the savings history
  ConfigSource source = ConfigSource::UserFolders;

  std::string log() const;
  std::string archive() const;
  std::string savings() const;
  // Beside the configuration file: the user picked the folder, the program
  // leaves its modes alone.
  bool portable() const { return source != ConfigSource::UserFolders; }
};

// In order: the --config argument; config.json beside the executable when one
// exists there (never for an executable under /usr, which the system owns);
// config.json in the working directory when one exists there; else
// $XDG_CONFIG_HOME/kevo-proxy/config.json with the state files under
// $XDG_STATE_HOME/kevo-proxy (defaults ~/.config and ~/.local/state). An XDG
// variable that is not an absolute path counts as unset. The first three keep
// the state files beside the configuration file. Without any home folder the
// working directory takes the user folders' place.
FileLocations resolveLocations(const PathInputs& in);

// The inputs of the running process: its executable, working directory and
// environment (HOME, else the password database), with the real file system.
PathInputs processInputs(std::string configArg);

// The locations every reader of ConfigPath() and the state files uses from now
// on; nullopt returns to resolving them afresh from the process on each call.
// The program fixes them once at start, so its files never move while it runs.
void useFileLocations(std::optional<FileLocations> locations);
// The fixed locations, or those resolved from the process now.
FileLocations fileLocations();

// The text of --paths: one "name: path" line per file.
std::string describeLocations(const FileLocations& l);

// Creates dir and any missing parent; the folders it creates are owner-only
// (0700). Returns the error text, empty on success or when dir exists.
std::string makePrivateDir(const std::string& dir);

}  // namespace kevo
