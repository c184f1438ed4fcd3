/*
 * Checks the archive of original texts, a JSON-lines file to which archivePutAt() appends an entry
 * and returns a short id taken from the text's hash. The tests put texts into a scratch file, then
 * read it back both as raw bytes and through listArchiveAt(), which skips damaged lines and lists
 * an id once. Much of the care goes to what the archive remembers between puts: a text already in
 * the file is not written again, yet must be once the file has lost it. Failures (unwritable
 * paths, a size limit, a full device) must still yield the id and leave whole lines behind.
 */
#include "kevoproxy/store/archive.h"
#include "kevoproxy/util/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "kevoproxy/config/config.h"
#include "kevoproxy/config/paths.h"
#include "kevoproxy/store/savings.h"
#include "kevoproxy/util/memo_cache.h"

namespace kevo::store {
namespace {

namespace fs = std::filesystem;

// Each test works in a fresh directory, removed with its contents afterwards. The archive file
// itself does not exist until a put or write() creates it.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kevo-archive-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/kevo-archive.jsonl";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the raw bytes, or an empty string when the file cannot be opened.
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces the whole content without going through the archive, as another program would.
  void write(const std::string& bytes) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string dir_, path_;
};

TEST_F(ArchiveTest, FirstPutCreatesOwnerOnlyFileWithOneExactLine) {
  const int64_t before = std::time(nullptr);
  const std::string id = archivePutAt(path_, "test");
  const int64_t after = std::time(nullptr);
  EXPECT_EQ(id, "9f86d081");  // SHA-256("test") begins 9f86d081884c...
  const std::string got = read();
  bool matched = false;
  // The clock may tick during the put, so each second from before to after is tried as the entry's
  // time.
  for (int64_t ts = before; ts <= after; ++ts)
    matched |= got == R"({"id":"9f86d081","ts":)" + std::to_string(ts) +
                          R"(,"chars":4,"text":"test"})"
                          "\n";
  EXPECT_TRUE(matched) << got;
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ArchiveTest, EntryKeepsFieldOrderAndEscapes) {
  const ArchiveEntry e{"abcdef01", 1718000000, 20, "<a & b>\n\"q\"\xE2\x80\xA8"};
  EXPECT_EQ(
      encodeArchiveEntry(e),
      R"({"id":"abcdef01","ts":1718000000,"chars":20,"text":"\u003ca \u0026 b\u003e\n\"q\"\u2028"})");
  // Invalid bytes cannot reach the file; chars still counts the original bytes.
  archivePutAt(path_, "a\xFF");
  // Two bytes went in, so chars is 2, though the stored text is "a" followed by the three bytes of
  // U+FFFD.
  EXPECT_NE(read().find(R"("chars":2,"text":"a)"
                        "\xEF\xBF\xBD"
                        R"("})"),
            std::string::npos);
}

// The remembered id and escaped text give the same lines as computing them afresh.
TEST_F(ArchiveTest, RememberedLinesAreTheSameLines) {
  const std::string texts[] = {"test", std::string(5000, 'x') + "<&>\n\"\xE2\x80\xA8",
                               "bad \xFF\xC3 bytes " + std::string(200, 'y')};
  // Cuts the time out of each line, since two runs may fall in different seconds. The search for
  // the closing comma starts at at + 1 to pass the comma that opens the match:
  // {"id":"x","ts":5,"chars":4 becomes {"id":"x","chars":4.
  auto withoutTime = [](std::string s) {
    for (size_t at = 0; (at = s.find(",\"ts\":", at)) != std::string::npos;) {
      const size_t end = s.find(',', at + 1);
      s.erase(at, end - at);
    }
    return s;
  };
  std::string lines[2];
  for (int memo = 0; memo < 2; ++memo) {
    // The switch holds for the whole process, so it is turned on again after the loop. Clearing
    // the memo and emptying the file gives both runs the same start.
    util::setMemoEnabled(memo == 1);
    clearArchiveMemo();
    write("");
    for (int pass = 0; pass < 2; ++pass)  // the second pass finds them remembered
      for (const std::string& t : texts) {
        EXPECT_EQ(archiveId(t), archivePutAt(path_, t));
        EXPECT_EQ(archivePutAt(path_, t).size(), 8u);
      }
    lines[memo] = withoutTime(read());
  }
  util::setMemoEnabled(true);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[0].find(R"({"id":"9f86d081","chars":4,"text":"test"})"), std::string::npos);
}

TEST_F(ArchiveTest, CapEmptiesOnlyAboveFourMiB) {
  // A file of exactly the cap is still appended to; one byte more and it is emptied before the new
  // entry goes in.
  write(std::string(kArchiveCap, 'x'));
  archivePutAt(path_, "one");
  EXPECT_GT(fs::file_size(path_), static_cast<uintmax_t>(kArchiveCap));  // appended

  write(std::string(kArchiveCap + 1, 'x'));
  archivePutAt(path_, "two");
  const auto list = listArchiveAt(path_, 50);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Text, "two");
  EXPECT_EQ(read(), encodeArchiveEntry(list[0]) + "\n");
}

TEST_F(ArchiveTest, ListingIsNewestFirstOnePerIdAndSkipsDamage) {
  auto line = [](const char* id, int ts, const char* text) {
    return encodeArchiveEntry({id, ts, static_cast<int64_t>(std::strlen(text)), text});
  };
  // Dropped lines are those that are no JSON, blank, hold a string where a number belongs, carry a
  // second value after the first, lack an id or are cut short. The line with upper-case member
  // names is kept: names match in either case, and the unknown "extra" is ignored.
  write(line("aaaaaaaa", 1, "first") + "\n" +   //
        "garbage line\n" +                      //
        line("bbbbbbbb", 2, "second") + "\n" +  //
        "\n   \n" +                             //
        R"({"id":"cccccccc","ts":"3","chars":1,"text":"x"})"
        "\n" +  // wrong kind
        R"({"id":"dddddddd","ts":4,"chars":1,"text":"x"}{"id":"e"})"
        "\n" +  // trailing data
        R"({"ID":"ffffffff","Ts":5,"CHARS":1,"text":"upper","extra":[1]})"
        "\n" +
        line("aaaaaaaa", 6, "first again") + "\n" +  //
        R"({"text":"no id"})"
        "\n" +  //
        line("gggggggg", 7, "last, no newline") +
        "\n" +                                        //
        R"({"id":"hhhhhhhh","ts":8,"chars":1,"te)");  // cut short
  const auto all = listArchiveAt(path_, 50);
  std::vector<std::string> ids;
  for (const auto& e : all) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"gggggggg", "aaaaaaaa", "ffffffff", "bbbbbbbb"}));
  EXPECT_EQ(all[1].TS, 6);  // the newest line of a repeated id
  EXPECT_EQ(all[2].Text, "upper");

  // The limit caps the number of entries returned, and 0 gives none. A missing file reads as an
  // empty archive.
  EXPECT_EQ(listArchiveAt(path_, 2).size(), 2u);
  EXPECT_TRUE(listArchiveAt(path_, 0).empty());
  EXPECT_TRUE(listArchiveAt(dir_ + "/missing.jsonl", 50).empty());
}

TEST_F(ArchiveTest, SameTextTwiceListsOnce) {
  for (int i = 0; i < 3; ++i) archivePutAt(path_, "same");
  EXPECT_EQ(listArchiveAt(path_, 50).size(), 1u);
}

TEST_F(ArchiveTest, Clearing) {
  // An empty string means success; anything else is the reason for the failure.
  EXPECT_EQ(clearArchiveAt(path_), "");
  EXPECT_FALSE(fs::exists(path_));  // a missing file is not created
  archivePutAt(path_, "x");
  EXPECT_EQ(clearArchiveAt(path_), "");
  EXPECT_EQ(fs::file_size(path_), 0u);
  // A path that cannot be emptied reports why.
  EXPECT_NE(clearArchiveAt(dir_), "");
}

// The id depends on the text alone, so a put that cannot open its file still returns the one a
// successful put would.
TEST_F(ArchiveTest, UnwritablePlaceStillGivesTheId) {
  write("a regular file");
  // A path below a regular file and a directory in place of the file: neither opens.
  EXPECT_EQ(archivePutAt(path_ + "/sub/kevo-archive.jsonl", "test"), "9f86d081");
  EXPECT_EQ(archivePutAt(dir_, "test"), "9f86d081");
  EXPECT_EQ(archivePutAt("/nonexistent-kevo-dir/kevo-archive.jsonl", "test"), "9f86d081");
}

TEST_F(ArchiveTest, ConcurrentPutsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Lengths 1000 + t * 100 + i with a letter per thread make 400 different texts, so none is
      // skipped as already stored. Together they stay below 1 MB, well under the cap, so the file
      // is not emptied midway.
      for (int i = 0; i < 50; ++i)
        archivePutAt(path_, std::string(1000 + t * 100 + i, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(read());
  int lines = 0;
  // Two entries mixed into each other would leave a line that starts in the middle of a text, not
  // with a brace.
  for (std::string l; std::getline(in, l); ++lines) ASSERT_EQ(l.front(), '{');
  EXPECT_EQ(lines, 400);
  EXPECT_EQ(listArchiveAt(path_, 1000).size(), 400u);
}

// Counts line feeds, so a last line without one is not included.
int lineCount(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// A text already in the file is not appended again until the file is emptied,
// cleared, cut short or removed behind the archive's back.
TEST_F(ArchiveTest, SameTextIsAppendedOnceUntilTheFileLosesIt) {
  // The steps run in order on one file, each starting from what the step before left. The count is
  // of the whole file, so 1 after "nothing happened" means that neither put added a line.
  struct Step {
    const char* what;
    std::function<void()> before;
    int lines;  // after putting "same" twice
  };
  const std::vector<Step> steps = {
      {"first puts", [] {}, 1},
      {"nothing happened", [] {}, 1},
      {"cleared", [&] { clearArchiveAt(path_); }, 1},
      {"emptied by someone else", [&] { write(""); }, 1},
      {"removed", [&] { fs::remove(path_); }, 1},
      {"over the cap", [&] { write(std::string(kArchiveCap + 1, 'x') + "\n"); }, 1},
  };
  for (const Step& st : steps) {
    st.before();
    archivePutAt(path_, "same");
    archivePutAt(path_, "same");
    EXPECT_EQ(lineCount(read()), st.lines) << st.what;
  }
  archivePutAt(path_, "other");
  EXPECT_EQ(lineCount(read()), 2);
  EXPECT_EQ(listArchiveAt(path_, 50).size(), 2u);
}

// Someone else's cut line: the next entry starts on a line of its own.
TEST_F(ArchiveTest, EntryAfterACutLineStartsOnANewLine) {
  write(R"({"id":"aaaaaaaa","ts":1,"chars":1,"te)");
  const std::string id = archivePutAt(path_, "next");
  const auto list = listArchiveAt(path_, 50);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, id);
  // The cut line is 37 bytes long; the line feed and the new entry's opening brace make it 39.
  EXPECT_EQ(read().substr(0, 39), std::string(R"({"id":"aaaaaaaa","ts":1,"chars":1,"te)") + "\n{");
}

// A file size limit stands in for a full disk: the entry that does not fit is cut
// back whole, the file keeps only whole lines, and the text is written once there
// is room again.
TEST_F(ArchiveTest, FullDiskLeavesNoPartialEntry) {
  archivePutAt(path_, "first");
  const std::string before = read();

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which would end the test program. Ignored, it turns into
  // a failed write that the archive has to handle.
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // Leaves 20 bytes of room, too few for the 200-byte text and its members, though enough for a
  // partial write. Only the soft limit is lowered, so it can be raised again.
  tight.rlim_cur = before.size() + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const std::string big(200, 'b');
  archivePutAt(path_, big);
  const std::string during = read();
  // The limit covers every file the process writes, so it is lifted before any check runs.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(during, before);
  archivePutAt(path_, big);  // not remembered as written
  archivePutAt(path_, "last");
  std::vector<std::string> texts;
  for (const auto& e : listArchiveAt(path_, 50)) texts.push_back(e.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"last", big, "first"}));
  EXPECT_EQ(lineCount(read()), 3);
}

TEST_F(ArchiveTest, WriteFailureIsLoggedOncePerRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testing::internal::CaptureStderr();
  // /dev/full opens normally and fails each write for lack of space, so these puts get past the
  // open and fail at the write.
  EXPECT_EQ(archivePutAt("/dev/full", "a"), archiveId("a"));
  archivePutAt("/dev/full", "b");
  archivePutAt("/dev/full", "c");
  log::flush();  // lines reach standard error from the logger's writer thread
  const std::string err = testing::internal::GetCapturedStderr();
  size_t n = 0;
  for (size_t at = err.find("entry not written"); at != std::string::npos;
       at = err.find("entry not written", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << err;
}

TEST(ArchivePathTest, InTheStateFolder) {
  // The locations hold for the whole process; passing nullopt at the end takes these away from the
  // tests that follow.
  useFileLocations(FileLocations{"/conf/config.json", "/state", ConfigSource::UserFolders});
  EXPECT_EQ(ArchivePath(), "/state/kevo-archive.jsonl");
  EXPECT_EQ(savingsPath(), "/state/savings.jsonl");
  useFileLocations(std::nullopt);
}

}  // namespace
}  // namespace kevo::store
