#include "kevoproxy/config/paths.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kevoproxy/config/config.h"

namespace kevo {
namespace {

namespace fs = std::filesystem;

// The inputs of a user whose home is /home/u, working in /work/p, running
// /opt/kevo/kevo-proxy, where only the files in `existing` exist.
PathInputs inputs(std::set<std::string> existing) {
  PathInputs in;
  in.exeDir = "/opt/kevo";
  in.cwd = "/work/p";
  in.home = "/home/u";
  in.exists = [existing = std::move(existing)](const std::string& p) {
    return existing.contains(p);
  };
  return in;
}

TEST(ResolveLocations, Table) {
  const struct {
    const char* name;
    void (*setup)(PathInputs&);
    std::set<std::string> existing;
    std::string config, stateDir;
    ConfigSource source;
  } cases[] = {
      {"nothing anywhere: the user folders under HOME",
       [](PathInputs&) {},
       {},
       "/home/u/.config/kevo-proxy/config.json",
       "/home/u/.local/state/kevo-proxy",
       ConfigSource::UserFolders},
      {"XDG variables move both folders",
       [](PathInputs& in) {
         in.xdgConfigHome = "/xdg/conf";
         in.xdgStateHome = "/xdg/state/";
       },
       {},
       "/xdg/conf/kevo-proxy/config.json",
       "/xdg/state/kevo-proxy",
       ConfigSource::UserFolders},
      {"relative XDG values count as unset",
       [](PathInputs& in) {
         in.xdgConfigHome = "conf";
         in.xdgStateHome = "state";
       },
       {},
       "/home/u/.config/kevo-proxy/config.json",
       "/home/u/.local/state/kevo-proxy",
       ConfigSource::UserFolders},
      {"a trailing slash on HOME adds no empty segment",
       [](PathInputs& in) { in.home = "/home/u/"; },
       {},
       "/home/u/.config/kevo-proxy/config.json",
       "/home/u/.local/state/kevo-proxy",
       ConfigSource::UserFolders},
      {"no home: the XDG variables alone suffice",
       [](PathInputs& in) {
         in.home.clear();
         in.xdgConfigHome = "/c";
         in.xdgStateHome = "/s";
       },
       {},
       "/c/kevo-proxy/config.json",
       "/s/kevo-proxy",
       ConfigSource::UserFolders},
      {"no home and no state folder: the working directory",
       [](PathInputs& in) {
         in.home.clear();
         in.xdgConfigHome = "/c";
       },
       {},
       "/work/p/config.json",
       "/work/p",
       ConfigSource::WorkingDirectory},
      {"config.json in the working directory",
       [](PathInputs&) {},
       {"/work/p/config.json", "/home/u/.config/kevo-proxy/config.json"},
       "/work/p/config.json",
       "/work/p",
       ConfigSource::WorkingDirectory},
      {"config.json beside the executable wins over the working directory",
       [](PathInputs&) {},
       {"/opt/kevo/config.json", "/work/p/config.json"},
       "/opt/kevo/config.json",
       "/opt/kevo",
       ConfigSource::BesideExecutable},
      {"beside an executable under /usr: never",
       [](PathInputs& in) { in.exeDir = "/usr/bin"; },
       {"/usr/bin/config.json"},
       "/home/u/.config/kevo-proxy/config.json",
       "/home/u/.local/state/kevo-proxy",
       ConfigSource::UserFolders},
      {"beside an executable in /usr itself: never",
       [](PathInputs& in) { in.exeDir = "/usr"; },
       {"/usr/config.json", "/work/p/config.json"},
       "/work/p/config.json",
       "/work/p",
       ConfigSource::WorkingDirectory},
      {"a folder that merely begins with /usr is not the system's",
       [](PathInputs& in) { in.exeDir = "/usrdata/kevo"; },
       {"/usrdata/kevo/config.json"},
       "/usrdata/kevo/config.json",
       "/usrdata/kevo",
       ConfigSource::BesideExecutable},
      {"--config wins over every file, and the state goes beside it",
       [](PathInputs& in) { in.configArg = "/etc/kevo/my.json"; },
       {"/opt/kevo/config.json", "/work/p/config.json"},
       "/etc/kevo/my.json",
       "/etc/kevo",
       ConfigSource::Argument},
      {"a relative --config is taken from the working directory",
       [](PathInputs& in) { in.configArg = "sub/k.json"; },
       {},
       "/work/p/sub/k.json",
       "/work/p/sub",
       ConfigSource::Argument},
  };
  for (const auto& c : cases) {
    PathInputs in = inputs(c.existing);
    c.setup(in);
    const FileLocations got = resolveLocations(in);
    EXPECT_EQ(got.config, c.config) << c.name;
    EXPECT_EQ(got.stateDir, c.stateDir) << c.name;
    EXPECT_EQ(got.source, c.source) << c.name;
    EXPECT_EQ(got.portable(), c.source != ConfigSource::UserFolders) << c.name;
    EXPECT_EQ(got.log(), c.stateDir + "/kevo-proxy-gui.log") << c.name;
    EXPECT_EQ(got.archive(), c.stateDir + "/kevo-archive.jsonl") << c.name;
    EXPECT_EQ(got.savings(), c.stateDir + "/savings.jsonl") << c.name;
  }
}

TEST(ResolveLocations, DescribedOneLinePerFile) {
  const FileLocations l = resolveLocations(inputs({}));
  EXPECT_EQ(describeLocations(l),
            "config: /home/u/.config/kevo-proxy/config.json\n"
            "log: /home/u/.local/state/kevo-proxy/kevo-proxy-gui.log\n"
            "archive: /home/u/.local/state/kevo-proxy/kevo-archive.jsonl\n"
            "savings: /home/u/.local/state/kevo-proxy/savings.jsonl\n"
            "chosen from: user folders\n");
}

// A scratch folder, the working directory while the test runs, with the
// environment variables the process inputs read set for the test alone.
class ProcessPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists(fs::canonical("/proc/self/exe").parent_path() / "config.json"))
      GTEST_SKIP() << "config.json beside the test program would win";
    std::string tmpl = (fs::temp_directory_path() / "kevo-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
  }
  void TearDown() override {
    if (dir_.empty()) return;
    useFileLocations(std::nullopt);
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        ::setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kVars[i]);
    }
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
  }

  static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"};
  fs::path dir_, oldCwd_;
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(ProcessPaths, InputsComeFromTheProcessAndItsEnvironment) {
  ::setenv("XDG_STATE_HOME", "/state", 1);
  const PathInputs in = processInputs("given.json");
  EXPECT_EQ(in.configArg, "given.json");
  EXPECT_EQ(in.exeDir, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(in.cwd, dir_.string());
  EXPECT_EQ(in.home, (dir_ / "home").string());
  EXPECT_EQ(in.xdgConfigHome, "");
  EXPECT_EQ(in.xdgStateHome, "/state");
  EXPECT_FALSE(in.exists((dir_ / "config.json").string()));
  testing::writeFile(dir_ / "config.json", "{}");
  EXPECT_TRUE(in.exists((dir_ / "config.json").string()));

  // Without HOME, the password database names the home.
  ::unsetenv("HOME");
  EXPECT_TRUE(processInputs({}).home.starts_with("/"));
}

TEST_F(ProcessPaths, FixedLocationsHoldUntilReleased) {
  const std::string userConfig = (dir_ / "home/.config/kevo-proxy/config.json").string();
  EXPECT_EQ(ConfigPath(), userConfig);

  useFileLocations(FileLocations{"/fixed/config.json", "/fixed", ConfigSource::Argument});
  testing::writeFile(dir_ / "config.json", "{}");  // would win if resolved afresh
  EXPECT_EQ(ConfigPath(), "/fixed/config.json");
  EXPECT_EQ(fileLocations().archive(), "/fixed/kevo-archive.jsonl");

  useFileLocations(std::nullopt);
  EXPECT_EQ(ConfigPath(), (dir_ / "config.json").string());
}

mode_t modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ProcessPaths, PrivateDirsAreOwnerOnlyAndLeaveExistingOnesAlone) {
  const fs::path deep = dir_ / "a/b/c";
  fs::create_directory(dir_ / "a");
  fs::permissions(dir_ / "a", fs::perms(0755));
  EXPECT_EQ(makePrivateDir(deep.string()), "");
  EXPECT_EQ(modeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "a/b"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_EQ(makePrivateDir(deep.string()), "") << "an existing folder is fine";

  testing::writeFile(dir_ / "file", "x");
  EXPECT_NE(makePrivateDir((dir_ / "file").string()).find("not a directory"), std::string::npos);
  EXPECT_NE(makePrivateDir((dir_ / "file/sub").string()), "");
}

// The user folders' configuration does not exist until the first save, which
// creates its folders owner-only and the file 0600.
TEST_F(ProcessPaths, FirstSaveCreatesTheUserConfigFolder) {
  const fs::path config = dir_ / "home/.config/kevo-proxy/config.json";
  ASSERT_EQ(ConfigPath(), config.string());
  ASSERT_EQ(SaveConfig(ConfigPath(), DefaultConfig()), "");
  EXPECT_EQ(modeOf(dir_ / "home/.config"), 0700u);
  EXPECT_EQ(modeOf(config.parent_path()), 0700u);
  EXPECT_EQ(modeOf(config), 0600u);
}

}  // namespace
}  // namespace kevo
