#include "kevoproxy/util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait_for.h"

namespace kevo::log {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kevo-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    init("", true);  // release the file before removing it
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LogTest, LinesAreStampedAndAppended) {
  const auto file = dir_ / "kevo.log";
  { std::ofstream(file) << "earlier line\n"; }
  ::testing::internal::CaptureStderr();
  init(file.string(), false);
  line("KEVO-proxy on http://0.0.0.0:5100");
  kevo::log::printf("persist upstream bypass {}={}: {}", "\"a\"", true, "no space");
  flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "") << "file-only logger wrote to standard error";

  const std::string got = readAll(file);
  const std::regex want(
      "earlier line\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} KEVO-proxy on http://0\\.0\\.0\\.0:5100\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} persist upstream bypass \"a\"=true: no space\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST_F(LogTest, NewFileIsOwnerOnly) {
  const auto file = dir_ / "new.log";
  init(file.string(), false);
  line("x");
  flush();
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "refusals name peers; the log is the user's alone";
}

TEST_F(LogTest, BothSinks) {
  const auto file = dir_ / "kevo.log";
  ::testing::internal::CaptureStderr();
  init(file.string(), true);
  line("to both");
  flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::regex want("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} to both\n");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
  EXPECT_TRUE(std::regex_match(readAll(file), want));
}

TEST_F(LogTest, UnopenableFileFallsBackToStderr) {
  ::testing::internal::CaptureStderr();
  init(dir_.string(), false);  // a directory cannot be opened as the log file
  line("still visible");
  flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("still visible\n"), std::string::npos) << err;
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  const auto file = dir_ / "kevo.log";
  init(file.string(), false);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++)
        kevo::log::printf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  // Re-initialising while others log must be safe too.
  init(file.string(), false);
  for (auto& th : threads) th.join();
  flush();

  std::istringstream in(readAll(file));
  const std::regex want("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} thread \\d line \\d+ x{100}");
  int n = 0;
  for (std::string l; std::getline(in, l); n++) EXPECT_TRUE(std::regex_match(l, want)) << l;
  EXPECT_EQ(n, kThreads * kLines);
}

TEST_F(LogTest, LinesReachTheFileWithoutAFlush) {
  const auto file = dir_ / "kevo.log";
  init(file.string(), false);
  line("on its own");
  // The writer's own schedule, not a flush: well within a second.
  std::string got;
  testsupport::waitFor([&] { return !(got = readAll(file)).empty(); }, std::chrono::seconds(5));
  EXPECT_NE(got.find("on its own\n"), std::string::npos) << got;
}

// A sink that stops taking bytes (a pipe nobody reads) makes lines pile up;
// past the bound they are dropped, counted and the count is logged.
TEST_F(LogTest, AStalledSinkDropsCountedLines) {
  const auto fifo = dir_ / "stalled";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const uint64_t before = droppedLines();
  init(fifo.string(), false);
  const std::string filler(1000, 'f');
  for (int i = 0; i < 20000; i++) line(filler);  // 20 MB against a pipe that holds 64 KB
  EXPECT_GT(droppedLines(), before);

  // Now read everything: the writer catches up and reports what it lost.
  ::fcntl(reader, F_SETFL, 0);
  std::string seen;
  std::thread drainer([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
  });
  flush();
  init("", true);  // closes the pipe's writing end: the reader sees its end
  drainer.join();
  ::close(reader);
  const std::regex dropped("log: \\d+ lines dropped \\(the log writer fell behind\\)\n");
  EXPECT_TRUE(std::regex_search(seen, dropped)) << seen.size();
  // Dropping takes whole lines: every line that arrived is complete.
  std::istringstream in(seen);
  const std::regex whole("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (f{1000}|log: .*)");
  for (std::string l; std::getline(in, l);) ASSERT_TRUE(std::regex_match(l, whole)) << l.size();
}

}  // namespace
}  // namespace kevo::log
