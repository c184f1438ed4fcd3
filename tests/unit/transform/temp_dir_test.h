#pragma once
// A test that runs in a fresh working directory of its own, which holds the
// configuration and state files, so that the archive starts empty.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kevoproxy/config/paths.h"

namespace kevo::transform {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("kevo-transform-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    useFileLocations(
        FileLocations{(dir_ / "config.json").string(), dir_.string(), ConfigSource::Argument});
  }
  void TearDown() override {
    useFileLocations(std::nullopt);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path old_, dir_;
};

}  // namespace kevo::transform
