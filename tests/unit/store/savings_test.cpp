/*
 * Checks the history of saved tokens: samples of running totals are appended to a JSON-lines file,
 * and days are worked out from the differences between neighbouring samples. The tests write
 * samples through sampleSavingsAt() or encodeSample() and read them back as raw bytes, as days or
 * as the exported CSV. Since totals fall back when the counters restart, a drop in a token or
 * request count must add nothing, while the cost saved may truly go down.
 */
#include "kevoproxy/store/savings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kevoproxy/config/paths.h"

namespace kevo::store {
namespace {

namespace fs = std::filesystem;

// Noon UTC of 2025-03-07 and the next day; with TZ=UTC the local dates are known.
constexpr int64_t kDay = 1741348800;
// 1741435200, noon UTC of 2025-03-08. Noon leaves room for the offsets of a minute or so that the
// tests add without crossing into another date.
constexpr int64_t kNextDay = kDay + 86400;

// Fixes the time zone to UTC, because samples are grouped by local date, and gives each test an
// empty scratch directory.
class SavingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    char tmpl[] = "/tmp/kevo-savings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/savings.jsonl";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const std::string& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& bytes) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string dir_, path_;
};

TEST_F(SavingsTest, SamplesAppendOnlyWhenTotalsChange) {
  EXPECT_FALSE(savingsDaysAt(path_).has_value()) << "missing file: absent list";
  // A sample is the time, tokens saved and requests, then optionally the tokens of chat, anthropic
  // and responses, and the cost saved in thousandths.
  sampleSavingsAt(path_, {kDay, 100, 10});
  sampleSavingsAt(path_, {kDay + 30, 100, 10});  // unchanged: skipped
  sampleSavingsAt(path_, {kDay + 60, 100, 11});
  sampleSavingsAt(path_, {kDay + 90, 100, 11, {0, 0, 7}});  // only a format's tokens moved
  // Four samples give three lines: a later time alone is no change, but any moved total is, even
  // one format's tokens.
  EXPECT_EQ(read(path_),
            "{\"ts\":1741348800,\"saved\":100,\"reqs\":10,\"chat\":0,\"anthropic\":0,\"responses\":"
            "0,\"cost_milli\":0}\n"
            "{\"ts\":1741348860,\"saved\":100,\"reqs\":11,\"chat\":0,\"anthropic\":0,\"responses\":"
            "0,\"cost_milli\":0}\n"
            "{\"ts\":1741348890,\"saved\":100,\"reqs\":11,\"chat\":0,\"anthropic\":0,\"responses\":"
            "7,\"cost_milli\":0}\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the history is the user's alone";
}

TEST_F(SavingsTest, DaysFromDifferencesWithRestartBaseline) {
  struct Case {
    const char* name;
    std::vector<SavingsSample> samples;
    std::vector<SavingsDay> want;
  };
  // A difference belongs to the date of the later sample. In "two days" 250 - 100 gives 150 on the
  // 7th and 300 - 250 gives 50 on the 8th. After the restart 250 to 5 adds nothing and 5 to 45
  // adds 40. Every total is judged alone: in the last case chat drops from 1500 to 20 and adds 0,
  // while anthropic still gains 400 - 300 = 100.
  const Case cases[] = {
      {"two days",
       {{kDay, 100, 10}, {kDay + 60, 250, 12}, {kNextDay, 300, 15}},
       {{"2025-03-07", 150, 2}, {"2025-03-08", 50, 3}}},
      {"restart: the first sample after the drop adds nothing",
       {{kDay, 100, 10}, {kDay + 60, 250, 12}, {kNextDay, 5, 1}, {kNextDay + 60, 45, 4}},
       {{"2025-03-07", 150, 2}, {"2025-03-08", 40, 3}}},
      {"saved grows while requests drop: saved counts, requests do not",
       {{kDay, 100, 10}, {kDay + 60, 120, 2}},
       {{"2025-03-07", 20, 0}}},
      {"a single sample gives no day", {{kDay, 100, 10}}, {}},
      {"zero differences still make a day",
       {{kDay, 100, 10}, {kNextDay, 100, 10}},
       {{"2025-03-08", 0, 0}}},
      {"tokens per format, each with its own restart baseline",
       {{kDay, 100, 10, {1000, 0, 50}},
        {kDay + 60, 150, 12, {1500, 300, 50}},
        {kNextDay, 160, 13, {20, 400, 90}}},
       {{"2025-03-07", 50, 2, {500, 300, 0}}, {"2025-03-08", 10, 1, {0, 100, 40}}}},
  };
  for (const auto& c : cases) {
    std::string data;
    for (const auto& s : c.samples) data += encodeSample(s) + "\n";
    const auto got = savingsDays(data);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(SavingsTest, DamagedLinesAreSkippedAndTheNextSampleStartsANewLine) {
  // A cut last line without its line feed, as a crash mid-append leaves it.
  // Its first line is of a history written before the formats' tokens were kept.
  write("{\"ts\":1741348800,\"saved\":100,\"reqs\":10}\nnot json\n{\"ts\":17413");
  // The append first ends the cut line with a line feed; otherwise the new sample would be glued
  // to it and lost as damaged too.
  sampleSavingsAt(path_, {kDay + 60, 250, 12});
  EXPECT_EQ(read(path_),
            "{\"ts\":1741348800,\"saved\":100,\"reqs\":10}\nnot json\n{\"ts\":17413\n"
            "{\"ts\":1741348860,\"saved\":250,\"reqs\":12,\"chat\":0,\"anthropic\":0,\"responses\":"
            "0,\"cost_milli\":0}\n");
  const auto days = savingsDaysAt(path_);
  ASSERT_TRUE(days.has_value());
  // The old line without format tokens still serves as the baseline: 250 - 100 = 150 and 12 - 10 =
  // 2.
  EXPECT_EQ(*days, (std::vector<SavingsDay>{{"2025-03-07", 150, 2}}));
}

TEST_F(SavingsTest, FileOverTheCapIsReplacedByOneLine) {
  std::string big;
  while (static_cast<int64_t>(big.size()) <= kSavingsCap) big += encodeSample({kDay, 1, 1}) + "\n";
  write(big);
  sampleSavingsAt(path_, {kNextDay, 1, 1});  // even unchanged totals: the file restarts
  EXPECT_EQ(read(path_), encodeSample({kNextDay, 1, 1}) + "\n");
  // A single sample has nothing to be compared with, so the list is present but empty, unlike the
  // absent list of a missing file.
  EXPECT_EQ(*savingsDaysAt(path_), std::vector<SavingsDay>{});
}

TEST_F(SavingsTest, UnwritableFileIsSkipped) {
  fs::create_directory(path_);  // a directory where the file should be
  sampleSavingsAt(path_, {kDay, 1, 1});
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(SavingsTest, ExportWritesHeaderAndDays) {
  // No history is no error: the CSV is still written next to it, with the header alone.
  auto [emptyPath, emptyErr] = exportSavingsCSVAt(path_);
  EXPECT_EQ(emptyErr, "");
  EXPECT_EQ(emptyPath, dir_ + "/savings.csv");
  const std::string header =
      "date,saved_tokens,requests,chat_tokens,anthropic_tokens,responses_tokens,cost_saved\n";
  EXPECT_EQ(read(emptyPath), header);

  // The cost saved falls on the second day: a cut's cache writes before it paid.
  write(encodeSample({kDay, 100, 10}) + "\n" + encodeSample({kDay + 60, 250, 12, {9, 8, 7}, 2500}) +
        "\n" + encodeSample({kNextDay, 300, 15, {10, 8, 7}, 1250}) + "\n");
  auto [p, err] = exportSavingsCSVAt(path_);
  EXPECT_EQ(err, "");
  // The cost goes from 0 to 2500 and then to 1250 thousandths, giving 2.500 and -1.250. Unlike a
  // token count, its drop is not taken for a restart.
  EXPECT_EQ(read(p), header + "2025-03-07,150,2,9,8,7,2.500\n2025-03-08,50,3,1,0,0,-1.250\n");
}

TEST_F(SavingsTest, ExportIntoMissingDirectoryFails) {
  // On failure the path comes back empty and the error names the file that could not be written.
  auto [p, err] = exportSavingsCSVAt(dir_ + "/nope/savings.jsonl");
  EXPECT_EQ(p, "");
  EXPECT_NE(err.find("nope/savings.csv"), std::string::npos) << err;
}

TEST(Csv, QuotesOnlyWhereNeeded) {
  // A comma, quote, line feed or carriage return forces quotes around the field, and a quote
  // inside is doubled. An empty field stays bare.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-07", "2025-03-07"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(csvField(in), want) << in;
}

TEST_F(SavingsTest, LoopTakesAFirstAndAFinalSample) {
  // The loop writes to the state folder: the scratch directory here.
  useFileLocations(FileLocations{dir_ + "/config.json", dir_, ConfigSource::Argument});
  { SavingsLoop loop(3600); }
  useFileLocations(std::nullopt);
  // The loop's scope has ended by now, so its destructor has taken the final sample before the
  // file is read.
  const std::string data = read(dir_ + "/savings.jsonl");
  // Both samples carry the same totals: only the first is written.
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 1) << data;
}

}  // namespace
}  // namespace kevo::store
