/*
 * Checks how a Config turns into the Settings that the rest of the program reads, and how Apply
 * publishes the two together. The table tests edit a default Config, pass it through settingsFor
 * and compare the outcome, without touching shared state. The ApplyTest cases go through the
 * process-wide live record and bypass set, which live(), liveConfig(), insecureTLS() and
 * upstreamBypassed() read back. One of them runs readers against a writer to show that a view
 * never mixes two applied configs.
 */
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "fixture.h"

namespace kevo {
namespace {

// Comparing seven numbers as one value means each case also checks that the fields it does not
// mention stayed at their preset.
struct Numbers {
  int64_t compressThreshold, compressEvery, summaryMaxTokens, keepRecent, maxToolChars, headTail,
      contextWindow;
  // A field added to the struct joins the comparison by itself, but numbersOf and the printer have
  // to be extended by hand.
  bool operator==(const Numbers&) const = default;
};

// The values are matched by position. All have the same type, so swapping two here would still
// compile and would compare the wrong fields.
Numbers numbersOf(const Settings& s) {
  return {s.compressThreshold, s.compressEvery, s.summaryMaxTokens, s.keepRecent,
          s.maxToolChars,      s.headTail,      s.contextWindow};
}

// GoogleTest picks this up to print both sides of a failed comparison with names instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Numbers& n) {
  return os << "threshold=" << n.compressThreshold << " every=" << n.compressEvery
            << " summaryMax=" << n.summaryMaxTokens << " keepRecent=" << n.keepRecent
            << " maxToolChars=" << n.maxToolChars << " headTail=" << n.headTail
            << " contextWindow=" << n.contextWindow;
}

TEST(SettingsFor, PresetsExplicitValuesAndCaps) {
  // Values follow the field order of Numbers. The presets agree on the threshold, the interval and
  // the window, and differ in the other four.
  constexpr Numbers high{50000, 5, 4000, 6, 6000, 1500, 0};
  constexpr Numbers compact{50000, 5, 1200, 4, 2500, 400, 0};
  // Takes the preset by value, so each case alters its own copy.
  const auto with = [](Numbers n, std::function<void(Numbers&)> f) {
    f(n);
    return n;
  };
  const struct {
    const char* name;
    std::function<void(Config&)> edit;
    Numbers want;
  } cases[] = {
      {"defaults are high", [](Config&) {}, high},
      {"compact", [](Config& c) { c.fidelity = "compact"; }, compact},
      {"Compact with spaces", [](Config& c) { c.fidelity = " \tCompact \n"; }, compact},
      {"unknown fidelity is high", [](Config& c) { c.fidelity = "compacted"; }, high},
      {"keepRecent 0 high", [](Config& c) { c.keepRecent = 0; }, high},
      {"keepRecent 0 compact",
       [](Config& c) {
         // 0 counts as not given and yields the preset's own number, here 4, where the high preset
         // gives 6.
         c.fidelity = "compact";
         c.keepRecent = 0;
       },
       compact},
      {"keepRecent 9 compact",
       [](Config& c) {
         c.fidelity = "compact";
         c.keepRecent = 9;
       },
       with(compact, [](Numbers& n) { n.keepRecent = 9; })},
      {"negative values give defaults",
       [](Config& c) {
         // Negative numbers are treated like absent ones, and for the window that means 0.
         c.compressThreshold = -1;
         c.compressEvery = -1;
         c.summaryMaxTokens = -1;
         c.keepRecent = -1;
         c.maxToolChars = -1;
         c.headTail = -1;
         c.contextWindow = -1;
       },
       high},
      {"explicit values win over presets",
       [](Config& c) {
         // keepRecent is left out on purpose: the expected 4 still comes from the compact preset,
         // so explicit values replace it field by field.
         c.fidelity = "compact";
         c.compressThreshold = 1000;
         c.compressEvery = 2;
         c.summaryMaxTokens = 900;
         c.maxToolChars = 3000;
         c.headTail = 700;
       },
       {1000, 2, 900, 4, 3000, 700, 0}},
      {"maxToolChars 100 caps preset headTail", [](Config& c) { c.maxToolChars = 100; },
       with(high,
            [](Numbers& n) {
              // headTail may be at most half of maxToolChars, so the preset's 1500 drops to 100 /
              // 2 = 50.
              n.maxToolChars = 100;
              n.headTail = 50;
            })},
      {"maxToolChars 2001 caps explicit headTail 1500",
       [](Config& c) {
         // The half is rounded down: 2001 / 2 gives 1000.
         c.maxToolChars = 2001;
         c.headTail = 1500;
       },
       with(high,
            [](Numbers& n) {
              n.maxToolChars = 2001;
              n.headTail = 1000;
            })},
      {"headTail exactly half stays",
       [](Config& c) {
         c.maxToolChars = 3000;
         c.headTail = 1500;
       },
       with(high, [](Numbers& n) { n.maxToolChars = 3000; })},
      {"huge headTail does not overflow",
       [](Config& c) {
         // Doubling this headTail would overflow a signed 64-bit number, so the limit has to be
         // worked out from maxToolChars: 10 / 2 = 5.
         c.maxToolChars = 10;
         c.headTail = INT64_MAX;
       },
       with(high,
            [](Numbers& n) {
              n.maxToolChars = 10;
              n.headTail = 5;
            })},
      {"window 1000 caps at 256", [](Config& c) { c.contextWindow = 1000; },
       with(high,
            [](Numbers& n) {
              // The window cases fit half of what remains after replyReserve. Here that would be
              // (1000 - 500) / 2 = 250, and the expected 256 shows a lower bound on the cap.
              n.contextWindow = 1000;
              n.compressThreshold = 256;
            })},
      {"window 8192", [](Config& c) { c.contextWindow = 8192; },
       with(high,
            [](Numbers& n) {
              // (8192 - 4096) / 2 = 2048, well under the preset threshold of 50000.
              n.contextWindow = 8192;
              n.compressThreshold = 2048;
            })},
      {"window 32768", [](Config& c) { c.contextWindow = 32768; },
       with(high,
            [](Numbers& n) {
              n.contextWindow = 32768;
              n.compressThreshold = 14336;
            })},
      {"window 131072 leaves threshold", [](Config& c) { c.contextWindow = 131072; },
       with(high, [](Numbers& n) { n.contextWindow = 131072; })},
      {"window cap over explicit threshold",
       [](Config& c) {
         // The cap is (131072 - 4096) / 2 = 63488. It lowers an explicit threshold too, while the
         // preset 50000 in the case before lies below it and stays.
         c.contextWindow = 131072;
         c.compressThreshold = 100000;
       },
       with(high,
            [](Numbers& n) {
              n.contextWindow = 131072;
              n.compressThreshold = 63488;
            })},
      {"lower explicit threshold stays",
       [](Config& c) {
         // The window only ever lowers the threshold: 1000 is under the cap of 2048 and is kept.
         c.contextWindow = 8192;
         c.compressThreshold = 1000;
       },
       with(high,
            [](Numbers& n) {
              n.contextWindow = 8192;
              n.compressThreshold = 1000;
            })},
      {"window 0 is off",
       [](Config& c) {
         c.contextWindow = 0;
         c.compressThreshold = 70000;
       },
       with(high, [](Numbers& n) { n.compressThreshold = 70000; })},
  };
  for (const auto& tc : cases) {
    Config c = DefaultConfig();
    tc.edit(c);
    EXPECT_EQ(numbersOf(settingsFor(c)), tc.want) << tc.name;
  }
}

TEST(SettingsFor, Booleans) {
  const Settings def = settingsFor(DefaultConfig());
  EXPECT_TRUE(def.stripReasoning && def.filterToolOutput && def.slimTools && def.slimDescriptions &&
              def.redactSecrets && def.promptCacheKey && def.pruneArchive);
  EXPECT_FALSE(def.terse || def.effortRouting || def.responseCache || def.toolFilter ||
               def.insecureTLS);
  EXPECT_EQ(def.maxOutputTokens, 0);

  Config c = DefaultConfig();
  // Each flag is set to the opposite of its default, so one that settingsFor failed to carry over
  // would show up.
  c.stripReasoning = c.filterToolOutput = c.slimTools = c.slimDescriptions = c.redactSecrets =
      c.promptCacheKey = c.pruneArchive = false;
  c.terse = c.effortRouting = c.responseCache = c.toolFilter = c.insecureTLS = true;
  c.maxOutputTokens = 512;
  const Settings s = settingsFor(c);
  EXPECT_FALSE(s.stripReasoning || s.filterToolOutput || s.slimTools || s.slimDescriptions ||
               s.redactSecrets || s.promptCacheKey || s.pruneArchive);
  EXPECT_TRUE(s.terse && s.effortRouting && s.responseCache && s.toolFilter && s.insecureTLS);
  EXPECT_EQ(s.maxOutputTokens, 512);
  // A negative limit gives the same 0 as an absent one.
  c.maxOutputTokens = -5;
  EXPECT_EQ(settingsFor(c).maxOutputTokens, 0);
}

// Batching treats 0 as "off", unlike the other numbers where 0 means "default".
TEST(SettingsFor, PruneBatchAndRunKeep) {
  // Absent or negative: the default; 0 is a value (no floor, the run whole, never
  // expire), except for clearing, which a negative value turns off.
  const struct {
    std::optional<int64_t> given;
    // -99 stands for the default of the key under test, which differs from key to key.
    int64_t want;
  } cases[] = {{std::nullopt, -99}, {0, 0}, {-1, -99}, {2048, 2048}};
  struct Key {
    const char* name;
    // Pointers to members let one loop run the same four inputs through each setting, reading from
    // Config and writing to Settings.
    std::optional<int64_t> Config::*in;
    int64_t Settings::*out;
    int64_t byDefault;
    bool negativeIsValue;
  };
  const Key keys[] = {
      {"pruneBatchTokens", &Config::pruneBatchTokens, &Settings::pruneBatchTokens, 1024, false},
      {"pruneRunKeepTokens", &Config::pruneRunKeepTokens, &Settings::pruneRunKeepTokens, 4000,
       false},
      {"promptCacheTtlSeconds", &Config::promptCacheTtlSeconds, &Settings::promptCacheTtlSeconds,
       300, false},
      {"clearKeepTokens", &Config::clearKeepTokens, &Settings::clearKeepTokens, 20000, true},
      {"clearKeepCalls", &Config::clearKeepCalls, &Settings::clearKeepCalls, 8, false},
      {"cutMarginPercent", &Config::cutMarginPercent, &Settings::cutMarginPercent, 800, false},
      {"cutMinRequests", &Config::cutMinRequests, &Settings::cutMinRequests, 10, false},
  };
  for (const Key& key : keys) {
    // The default exists both in a plain Settings and in what settingsFor yields for an absent
    // value; this line and the absent case hold the two to the same number.
    EXPECT_EQ(Settings{}.*key.out, key.byDefault) << key.name;
    for (const auto& k : cases) {
      Config c = DefaultConfig();
      c.*key.in = k.given;
      int64_t want = k.want == -99 ? key.byDefault : k.want;
      // For clearKeepTokens a given -1 must come through as -1 and not as 20000.
      if (key.negativeIsValue && k.given && *k.given < 0) want = *k.given;
      EXPECT_EQ(settingsFor(c).*key.out, want) << key.name << " " << k.given.value_or(-99);
    }
  }
}

// The body limits fall back to their defaults for values that would mean no
// limit, and stop at a ceiling.
TEST(SettingsFor, BodyTimeoutAndPendingBodyCap) {
  // 1 is the smallest value kept as given. 0 and below fall back to 60 and 1024, and huge values
  // stop at 3600 and 1000000.
  const struct {
    std::optional<int64_t> timeout, cap;
    int64_t wantTimeout, wantCap;
  } cases[] = {
      {std::nullopt, std::nullopt, 60, 1024},
      {0, 0, 60, 1024},
      {-5, -5, 60, 1024},
      {1, 1, 1, 1},
      {300, 5000, 300, 5000},
      {INT64_MAX, INT64_MAX, 3600, 1000000},
  };
  for (const auto& k : cases) {
    Config c = DefaultConfig();
    c.bodyTimeoutSeconds = k.timeout;
    c.maxPendingBodies = k.cap;
    const Settings s = settingsFor(c);
    EXPECT_EQ(s.bodyTimeoutSeconds, k.wantTimeout) << k.timeout.value_or(-99);
    EXPECT_EQ(s.maxPendingBodies, k.wantCap) << k.cap.value_or(-99);
  }
  EXPECT_EQ(Settings{}.bodyTimeoutSeconds, 60);
  EXPECT_EQ(Settings{}.maxPendingBodies, 1024);
}

TEST(SettingsFor, BuiltInSettingsAreTheHighDefaults) {
  // Readers before the first Apply see these.
  EXPECT_EQ(numbersOf(Settings{}), numbersOf(settingsFor(DefaultConfig())));
}

// Below 8192 the reserve is half the window, rounded down, so 8191 gives 4095. From 8192 on it
// stays at 4096.
TEST(ReplyReserve, HalfBelow8192) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 0},       {1000, 500},  {1001, 500},
                                               {8191, 4095}, {8192, 4096}, {1 << 20, 4096}};
  for (auto [window, want] : cases) EXPECT_EQ(replyReserve(window), want) << window;
}

class ApplyTest : public testing::ConfigDirTest {};

TEST_F(ApplyTest, PublishesNormalizedCopy) {
  // Starts from a bare Config and not DefaultConfig, so the host, port and "default" upstream
  // expected below must be filled in by Apply. The given "local" entry is kept beside the added
  // one.
  Config c;
  c.upstreams = {{"local", "http://x:1"}};
  c.insecureTLS = true;
  c.keepRecent = 3;
  Apply(c);
  c.upstreams["local"] = "http://changed";  // later edits never reach the published record

  const LiveView v = live();
  EXPECT_EQ(v.config->host, "0.0.0.0");
  EXPECT_EQ(v.config->port, 5100);
  EXPECT_EQ(v.config->upstreams,
            (std::map<std::string, std::string>{{"default", "http://127.0.0.1:8888"},
                                                {"local", "http://x:1"}}));
  EXPECT_EQ(v.settings.keepRecent, 3);
  // Both ways of reading lead to the same published record.
  EXPECT_EQ(liveConfig(), v.config);
  EXPECT_TRUE(insecureTLS());

  // An absent flag goes back to its default of false; the true applied earlier does not linger.
  c.insecureTLS.reset();
  Apply(c);
  EXPECT_FALSE(insecureTLS());
}

TEST_F(ApplyTest, FillsBypassSetButNeverEmptiesIt) {
  Config c = DefaultConfig();
  // Names are trimmed and blank ones dropped before they enter the set, which is expected to hold
  // nothing else at this point.
  c.bypassedUps = {" local ", "", "  ", "remote"};
  Apply(c);
  EXPECT_EQ(liveBypassNames(), (std::vector<std::string>{"local", "remote"}));

  // Removed from the file by hand and applied again: still bypassed, and listed.
  c.bypassedUps = {};
  Apply(c);
  EXPECT_TRUE(upstreamBypassed("local"));
  EXPECT_TRUE(upstreamBypassed("remote"));
  // The applied Config listed no names, so these were merged from the live set into the published
  // copy.
  EXPECT_EQ(liveConfig()->bypassedUps, (std::vector<std::string>{"local", "remote"}));
}

TEST_F(ApplyTest, ReadersSeeConsistentViews) {
  Config a = DefaultConfig(), b = DefaultConfig();
  a.port = 1111;
  a.keepRecent = 11;
  b.port = 2222;
  b.keepRecent = 22;
  // Applied before the readers start, since an earlier record need not satisfy their check: the
  // defaults would give 5100 / 101 = 50 against a keepRecent of 6.
  Apply(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const LiveView v = live();
        // The port comes from the config half of the view and keepRecent from the settings half.
        // 1111 / 101 is 11 and 2222 / 101 is 22, so a view pairing port 1111 with 22 counts as
        // torn.
        if (v.config->port / 101 != v.settings.keepRecent) torn++;
      }
    });
  }
  for (int i = 0; i < 2000; i++) Apply(i % 2 ? a : b);
  stop = true;
  // The threads use stop and torn by reference, so they must end before the count is read and the
  // locals go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace kevo
