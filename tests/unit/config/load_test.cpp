/*
 * Checks how a configuration file becomes a Config: the built-in defaults, the filling of gaps by
 * normalize, and Load, which puts the two together with the file's contents. The table tests start
 * from a known record, apply a small edit as the expectation and compare whole Configs, so a field
 * changed by accident fails too. Load reports through three channels, which are checked together:
 * the returned Config, the process-wide LoadErr and a log line. The fixture gives each Load test
 * its own directory, log file and reset state.
 */
#include <functional>
#include <optional>
#include <regex>

#include "fixture.h"

namespace kevo {
namespace {

using testing::ConfigDirTest;
using testing::readFile;
using testing::writeFile;
using testing::fs::path;

// The base that each Load expectation is built on. It is normalized because a loaded Config has
// its gaps filled as well.
Config defaults() {
  Config c = DefaultConfig();
  normalize(c);
  return c;
}

TEST(DefaultConfig, OnlyListenerAndDefaultUpstream) {
  Config want;
  want.host = "0.0.0.0";
  want.port = 5100;
  want.upstreams = {{"default", "http://127.0.0.1:8888"}};
  EXPECT_EQ(DefaultConfig(), want);
  // notify is still unset here and counts as on; only an explicit false turns it off.
  EXPECT_TRUE(want.NotifyOn());
  want.notify = false;
  EXPECT_FALSE(want.NotifyOn());
}

TEST(Normalize, FillsHostPortAndDefaultUpstream) {
  const struct {
    const char* name;
    // Both functions edit a fresh Config. Only the first result goes through normalize, so want
    // must spell out the complete record, defaults included.
    std::function<void(Config&)> in, want;
  } cases[] = {
      {"zero record", [](Config&) {}, [](Config& c) { c = DefaultConfig(); }},
      {"negative port stays", [](Config& c) { c.port = -3; },
       [](Config& c) {
         // Only a port of 0 counts as missing: the zero record gets 5100, while -3 survives and
         // the host is still filled in.
         c = DefaultConfig();
         c.port = -3;
       }},
      {"existing default kept even when empty",
       [](Config& c) {
         c.upstreams = {{"default", ""}, {"b", "http://b"}};
       },
       [](Config& c) {
         c = DefaultConfig();
         // Replaces the whole table. The presence of the key "default" decides, not its URL, so
         // the empty one is not overwritten.
         c.upstreams = {{"default", ""}, {"b", "http://b"}};
       }},
      {"other entries keep their URLs",
       [](Config& c) {
         c.upstreams = {{"local", "http://x:1"}};
       },
       [](Config& c) {
         c = DefaultConfig();
         // Indexing adds to the table, so the expected result holds both "default" and "local".
         c.upstreams["local"] = "http://x:1";
       }},
  };
  for (const auto& tc : cases) {
    Config in, want;
    tc.in(in);
    tc.want(want);
    normalize(in);
    EXPECT_EQ(in, want) << tc.name;
  }
}

// Load reads ConfigPath(), which the fixture fixes in its directory.
class LoadTest : public ConfigDirTest {};

TEST_F(LoadTest, Table) {
  const struct {
    const char* name;
    std::optional<std::string_view> file;  // none: no file at all
    std::string_view wantErr;              // the decoder's part of the message; empty: none
    std::function<void(Config&)> want;     // applied to the normalized defaults
  } cases[] = {
      {"missing file", std::nullopt, "", [](Config&) {}},
      {"zero bytes", "", "unexpected end of JSON input", [](Config&) {}},
      {"only blanks", " \n\t", "unexpected end of JSON input", [](Config&) {}},
      {"empty object", "{}", "", [](Config&) {}},
      {"null document", "null", "", [](Config&) {}},
      {"port 0 and empty host", R"({"host":"","port":0})", "", [](Config&) {}},
      {"negative port stays", R"({"port":-1})", "", [](Config& c) { c.port = -1; }},
      {"empty upstreams", R"({"upstreams":{}})", "", [](Config&) {}},
      {"upstreams add to the default table", R"({"upstreams":{"local":"http://10.0.0.2:8000"}})",
       "", [](Config& c) { c.upstreams["local"] = "http://10.0.0.2:8000"; }},
      {"file may replace default, even with empty URL", R"({"upstreams":{"default":""}})", "",
       [](Config& c) { c.upstreams["default"] = ""; }},
      {"null URL is an empty one", R"({"upstreams":{"x":null}})", "",
       [](Config& c) { c.upstreams["x"] = ""; }},
      {"keys without regard to case, unknown keys ignored",
       R"({"PORT":6000,"Host":"::1","KEEPRECENT":3,"whatever":{"a":[1]}})", "",
       [](Config& c) {
         c.port = 6000;
         c.host = "::1";
         c.keepRecent = 3;
       }},
      {"exact key wins over other case", R"({"PORT":2,"port":1,"Port":3})", "",
       [](Config& c) { c.port = 1; }},
      {"absent, null and zero are distinct",
       R"({"notify":null,"terse":false,"keepRecent":0,"contextWindow":null})", "",
       [](Config& c) {
         // The two null keys are missing here because null leaves a field at its default, whereas
         // false and 0 must arrive as set values.
         c.terse = false;
         c.keepRecent = 0;
       }},
      {"every kind of field",
       R"({"notify":false,"compressThreshold":30000,"fidelity":" Compact ","bypassedUps":["a"," b ",null],
           "summarizeUpstream":"local","summarizeModel":"m","authToken":"t","maxOutputTokens":-5,
           "insecureTLS":true,"pruneArchive":false,"pruneBatchTokens":0,"pruneRunKeepTokens":40000})",
       "",
       [](Config& c) {
         c.notify = false;
         c.compressThreshold = 30000;
         c.fidelity = " Compact ";
         // Texts are kept untrimmed, and a null in the list becomes an empty text instead of being
         // dropped, which makes three entries.
         c.bypassedUps = {"a", " b ", ""};
         c.summarizeUpstream = "local";
         c.summarizeModel = "m";
         c.authToken = "t";
         c.maxOutputTokens = -5;
         c.insecureTLS = true;
         c.pruneArchive = false;
         c.pruneBatchTokens = 0;
         c.pruneRunKeepTokens = 40000;
       }},
      {"type mismatch keeps every other field",
       R"({"port":"5200","authToken":"s3cret","keepRecent":4,"terse":"yes"})",
       "port: want integer, got text",
       [](Config& c) {
         // Both port and terse have the wrong type and keep their defaults, yet the expected
         // message names port alone.
         c.authToken = "s3cret";
         c.keepRecent = 4;
       }},
      {"fraction is not an integer", R"({"port":51.5,"host":"h"})",
       "port: number is not a 64-bit integer", [](Config& c) { c.host = "h"; }},
      {"integer past 64 bits", R"({"compressThreshold":9223372036854775808})",
       "compressThreshold: number is not a 64-bit integer", [](Config&) {}},
      {"bad upstream entry skipped", R"({"upstreams":{"a":1,"b":"http://b"}})",
       R"(upstreams entry "a": want text, got number)",
       [](Config& c) { c.upstreams["b"] = "http://b"; }},
      {"list expected", R"({"bypassedUps":"a"})", "bypassedUps: want list of texts, got text",
       [](Config&) {}},
      {"truncated file fills nothing", R"({"authToken":"s3cret","port":51)", "not valid JSON",
       [](Config&) {}},
      {"not an object", R"(["s3cret"])", "want an object, got list", [](Config&) {}},
      // A second object pasted after the first: which one was meant is unknown, so
      // neither is used (the token of the first would be applied silently otherwise).
      {"data after the object fills nothing", R"({"authToken":"s3cret","port":51}{"authToken":""})",
       "not valid JSON", [](Config&) {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    // The cases share one directory, so the previous file has to go or a case without a file would
    // read it.
    testing::fs::remove(configFile(), ec);
    // Tests presence, not content: an empty text still writes a file of zero bytes.
    if (tc.file) writeFile(configFile(), *tc.file);
    setLoadErr("stale");  // Load re-evaluates the error on every call

    const Config got = Load();

    Config want = defaults();
    tc.want(want);
    EXPECT_EQ(got, want);
    if (tc.wantErr.empty()) {
      EXPECT_EQ(LoadErr(), std::nullopt);
    } else {
      const std::string msg = "config " + configFile().string() + ": " + std::string(tc.wantErr);
      EXPECT_EQ(LoadErr(), msg);
      // The log gathers the lines of all cases so far, hence a search and not a comparison.
      EXPECT_NE(logText().find(msg + " — using defaults for anything missing\n"), std::string::npos)
          << logText();
    }
  }
  // Neither the load errors nor the log ever carry a value from the file.
  EXPECT_EQ(logText().find("s3cret"), std::string::npos) << logText();
}

TEST_F(LoadTest, LogLineFormat) {
  writeFile(configFile(), "{");
  Load();
  const std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} config .*/config\.json: not valid JSON — using defaults for anything missing\n)");
  // regex_match must cover the whole log and a dot matches no newline, so this also proves that
  // one Load writes exactly one line.
  EXPECT_TRUE(std::regex_match(logText(), want)) << logText();
}

TEST_F(LoadTest, RepairedOrDeletedFileClearsError) {
  writeFile(configFile(), "");
  Load();
  // Without an error recorded first, the check that it clears would prove nothing.
  ASSERT_TRUE(LoadErr());
  writeFile(configFile(), R"({"port":6000})");
  EXPECT_EQ(Load().port, 6000);
  EXPECT_EQ(LoadErr(), std::nullopt);

  writeFile(configFile(), "{");
  Load();
  ASSERT_TRUE(LoadErr());
  testing::fs::remove(configFile());
  EXPECT_EQ(Load(), defaults());
  EXPECT_EQ(LoadErr(), std::nullopt);
}

TEST_F(LoadTest, UnreadableEntryIsSilent) {
  // A directory where the file should be cannot be read: defaults, no error, no log.
  testing::fs::create_directory(configFile());
  EXPECT_EQ(Load(), defaults());
  EXPECT_EQ(LoadErr(), std::nullopt);
  // Compares the entire log, which the fixture started in a new file for this test.
  EXPECT_EQ(logText(), "");
}

}  // namespace
}  // namespace kevo
