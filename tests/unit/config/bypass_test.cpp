/*
 * Covers the global bypass flag and the set of bypassed upstream names. Switching a name updates
 * the set in memory, the live record and config.json, while Apply and SaveConfig add names from
 * the set to records that lack them. A name therefore goes away through an explicit switch off and
 * not by being left out of a Config.
 */
#include "fixture.h"

namespace kevo {
namespace {

using testing::readFile;
using Names = std::vector<std::string>;

class BypassTest : public testing::ConfigDirTest {
 protected:
  // bypassedUps as persisted in config.json.
  Names savedBypasses() { return Load().bypassedUps; }
};

TEST_F(BypassTest, GlobalFlag) {
  EXPECT_FALSE(globalBypass());
  SetBypass(true);
  EXPECT_TRUE(globalBypass());
  SetBypass(false);
  EXPECT_FALSE(globalBypass());
}

TEST_F(BypassTest, MergeAppendsOnlyMissingNamesExactly) {
  addLiveBypass("a");
  addLiveBypass("B");
  Config c;
  // "b" does not count as "B", so just "B" is appended, and the order already in the record is
  // kept.
  c.bypassedUps = {"b", "a"};
  mergeLiveBypasses(c);
  EXPECT_EQ(c.bypassedUps, (Names{"b", "a", "B"}));
  mergeLiveBypasses(c);
  EXPECT_EQ(c.bypassedUps, (Names{"b", "a", "B"}));
}

TEST_F(BypassTest, SwitchOnTwiceThenOff) {
  Config c = DefaultConfig();
  c.upstreams["local"] = "http://10.0.0.2:8000";
  c.bypassedUps = {"other"};
  Apply(c);

  EXPECT_TRUE(SetUpstreamBypass("local", true));
  // Switching on again must not list the name twice. The result is the state asked for.
  EXPECT_TRUE(SetUpstreamBypass("local", true));
  EXPECT_TRUE(upstreamBypassed("local"));
  EXPECT_EQ(liveConfig()->bypassedUps, (Names{"other", "local"}));
  EXPECT_EQ(savedBypasses(), (Names{"other", "local"}));
  EXPECT_EQ(Load().upstreams.at("local"), "http://10.0.0.2:8000")
      << "the rest of the live record is saved too";

  EXPECT_FALSE(SetUpstreamBypass("local", false));
  EXPECT_FALSE(upstreamBypassed("local"));
  EXPECT_EQ(liveConfig()->bypassedUps, (Names{"other"}));
  EXPECT_EQ(savedBypasses(), (Names{"other"}));
  EXPECT_EQ(logText(), "");
}

TEST_F(BypassTest, RuntimeBypassSurvivesSavesAndApplies) {
  SetUpstreamBypass("not-in-table", true);  // any name is accepted
  Config c = DefaultConfig();               // a record that does not list it
  ASSERT_EQ(SaveConfig(ConfigPath(), c), "");
  EXPECT_EQ(savedBypasses(), (Names{"not-in-table"}));
  Apply(c);
  EXPECT_TRUE(upstreamBypassed("not-in-table"));
  ASSERT_EQ(SaveConfig(ConfigPath(), c), "");
  EXPECT_EQ(savedBypasses(), (Names{"not-in-table"}));

  SetUpstreamBypass("not-in-table", false);
  EXPECT_EQ(savedBypasses(), Names{});
  // The switch off also cleared the name from the file, so loading and applying it cannot bring
  // the bypass back.
  Apply(Load());
  EXPECT_FALSE(upstreamBypassed("not-in-table"));
}

TEST_F(BypassTest, FailedPersistIsLoggedAndSwitchStays) {
  testing::fs::create_directory(configFile());  // the rename over it fails
  testing::writeFile(configFile() / "keep", "x");
  // The call still reports true when saving fails, so the log is where the failure shows. The
  // quote in the name checks that it is escaped there.
  EXPECT_TRUE(SetUpstreamBypass("we\"ird", true));
  EXPECT_TRUE(upstreamBypassed("we\"ird"));
  const std::string log = logText();
  EXPECT_NE(log.find(" persist upstream bypass \"we\\\"ird\"=true: rename " +
                     configFile().string() + ".tmp " + configFile().string() + ": "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kevo
