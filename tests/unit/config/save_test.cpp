#include <sys/stat.h>

#include "fixture.h"

namespace kevo {
namespace {

using testing::ConfigDirTest;
using testing::readFile;
using testing::writeFile;
namespace fs = testing::fs;

// Many fields set, some present with zero or false, some absent, and texts that
// need escapes.
Config goldenRecord() {
  Config c;
  c.host = "127.0.0.1";
  c.port = 5200;
  c.upstreams = {{"zeta", ""},
                 {"local", "http://example.com/v1?a=<b>&c=d"},
                 {"Alpha", "https://api.example.com"}};
  c.compressThreshold = 30000;
  c.compressEvery = 0;
  c.fidelity = "compact";
  c.stripReasoning = false;
  c.contextWindow = 32768;
  c.insecureTLS = true;
  c.keepRecent = 9;
  c.headTail = 300;
  c.slimTools = true;
  c.summarizeUpstream = "local";
  c.summarizeModel = "mod\xC3\xA8le\xE2\x80\xA8x";
  c.bypassedUps = {"zeta", "local"};
  c.promptCacheKey = false;
  c.maxOutputTokens = -1;
  c.toolFilter = true;
  c.authToken = "tok\"en\n";
  c.pruneArchive = true;
  c.pruneBatchTokens = 0;  // a written zero: batching off
  c.pruneRunKeepTokens = 40000;
  return c;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class SaveTest : public ConfigDirTest {};

TEST_F(SaveTest, MatchesGoldenFileByteForByte) {
  ASSERT_EQ(SaveConfig(configFile().string(), goldenRecord()), "");
  EXPECT_EQ(readFile(configFile()), readFile(KEVO_TESTDATA "/config/golden.json"));
}

TEST_F(SaveTest, DefaultsWriteNotifyAsNull) {
  Config c;  // normalized on the way out
  ASSERT_EQ(SaveConfig(configFile().string(), c), "");
  EXPECT_EQ(readFile(configFile()),
            "{\n"
            "  \"host\": \"0.0.0.0\",\n"
            "  \"port\": 5100,\n"
            "  \"upstreams\": {\n"
            "    \"default\": \"http://127.0.0.1:8888\"\n"
            "  },\n"
            "  \"notify\": null\n"
            "}");
}

TEST_F(SaveTest, RoundTripsThroughLoad) {
  Config c = goldenRecord();
  c.notify = false;
  ASSERT_EQ(SaveConfig(ConfigPath(), c), "");
  normalize(c);
  EXPECT_EQ(Load(), c);
  EXPECT_EQ(LoadErr(), std::nullopt);
}

TEST_F(SaveTest, OwnerOnlyModeEvenOverStaleTemporaryFile) {
  const auto tmp = dir_ / "config.json.tmp";
  writeFile(tmp, "stale");
  fs::permissions(tmp, fs::perms(0644));
  ASSERT_EQ(SaveConfig(configFile().string(), DefaultConfig()), "");
  EXPECT_EQ(modeOf(configFile()), 0600u);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(SaveTest, FailedRenameRemovesTemporaryAndKeepsOldEntry) {
  // A non-empty directory at the path cannot be replaced by a file.
  fs::create_directory(configFile());
  writeFile(configFile() / "keep", "old");
  setLoadErr("config broken");

  const std::string err = SaveConfig(configFile().string(), DefaultConfig());

  EXPECT_EQ(
      err.rfind("rename " + configFile().string() + ".tmp " + configFile().string() + ": ", 0), 0u)
      << err;
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  EXPECT_EQ(readFile(configFile() / "keep"), "old");
  EXPECT_EQ(LoadErr(), "config broken") << "a failed save must not clear the load error";
  EXPECT_EQ(logText(), "") << "saving logs nothing";
}

// A missing folder is created (the user folders' first save); one that cannot
// be is reported and nothing is written.
TEST_F(SaveTest, FolderThatCannotBeCreatedIsReported) {
  writeFile(dir_ / "file", "x");
  const auto target = dir_ / "file" / "sub" / "config.json";
  const std::string err = SaveConfig(target.string(), DefaultConfig());
  EXPECT_EQ(err, "create " + (dir_ / "file").string() + ": not a directory");
  EXPECT_EQ(readFile(dir_ / "file"), "x");
}

TEST_F(SaveTest, ReplacesExistingFileAndClearsLoadError) {
  writeFile(configFile(), "");
  Load();
  ASSERT_TRUE(LoadErr());
  Config c = DefaultConfig();
  c.port = 6001;
  ASSERT_EQ(SaveConfig(configFile().string(), c), "");
  EXPECT_EQ(LoadErr(), std::nullopt);
  EXPECT_EQ(Load().port, 6001);
}

TEST_F(SaveTest, MergesLiveBypassesWithoutTouchingTheRecord) {
  addLiveBypass("live1");
  addLiveBypass("a");
  Config c = DefaultConfig();
  c.bypassedUps = {"a"};
  ASSERT_EQ(SaveConfig(configFile().string(), c), "");
  EXPECT_EQ(c.bypassedUps, std::vector<std::string>{"a"});
  EXPECT_EQ(Load().bypassedUps, (std::vector<std::string>{"a", "live1"}));
}

TEST_F(SaveTest, InvalidUtf8IsWrittenAsReplacement) {
  Config c = DefaultConfig();
  c.summarizeModel = "a\xFF";
  ASSERT_EQ(SaveConfig(configFile().string(), c), "");
  EXPECT_NE(readFile(configFile()).find("\"summarizeModel\": \"a\xEF\xBF\xBD\""), std::string::npos)
      << readFile(configFile());
}

}  // namespace
}  // namespace kevo
