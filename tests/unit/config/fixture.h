#pragma once
// A per-test temporary working directory that holds the configuration file and
// the state files (fixed as the program fixes them at start), the log captured
// into a file in it, and the process-wide live state reset around each test.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kevoproxy/config/bypass.h"
#include "kevoproxy/config/config.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/config/paths.h"
#include "kevoproxy/util/log.h"

namespace kevo::testing {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void resetLiveState() {
  for (const auto& name : liveBypassNames()) removeLiveBypass(name);
  SetBypass(false);
  Apply(DefaultConfig());
  setLoadErr(std::nullopt);
}

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kevo-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    useFileLocations(
        FileLocations{(dir_ / "config.json").string(), dir_.string(), ConfigSource::Argument});
    log::init((dir_ / "test.log").string(), false);
    resetLiveState();
  }

  void TearDown() override {
    if (dir_.empty()) return;
    resetLiveState();
    log::init("", true);
    useFileLocations(std::nullopt);
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
  }

  fs::path configFile() const { return dir_ / "config.json"; }
  std::string logText() const {
    log::flush();
    return readFile(dir_ / "test.log");
  }

  fs::path dir_;
  fs::path oldCwd_;
};

}  // namespace kevo::testing
