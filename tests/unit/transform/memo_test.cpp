// The memo must never change a result: every conversation here goes through the
// stages with the memo off, then on (cold, then warm), under several settings that
// share one memo, and every body, tally and archive line must come out the same.

#include "kevoproxy/transform/memo.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/transform/bridge.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/redact.h"
#include "kevoproxy/util/log.h"
#include "temp_dir_test.h"

namespace kevo::transform {
namespace {

namespace fs = std::filesystem;
using json::quoteString;

// A file that cannot be opened reads as an empty string, so a run that archived nothing simply
// gives no archive lines.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fixture(const char* name) {
  return readFile(fs::path(KEVO_TESTDATA) / "digest" / name);
}

struct Variant {
  const char* name;
  Settings s;
};

// Settings that change what the rules do; all share one memo in a run, so a setting
// missing from a key shows as a wrong answer for another variant.
std::vector<Variant> variants() {
  // To cover a new setting that affects the rules, add a variant that differs in it; the variants
  // compare against results computed without the memo, so a stale answer from a neighbour cannot
  // pass as expected.
  std::vector<Variant> v;
  v.push_back({"defaults", Settings{}});
  Settings noArchive;
  noArchive.pruneArchive = false;
  v.push_back({"no archive", noArchive});
  Settings eager;
  // Limits far below the length of most outputs, so that even recent and short ones are open to
  // the rules.
  eager.keepRecent = 0;
  eager.maxToolChars = 40;
  eager.headTail = 7;
  v.push_back({"eager", eager});
  Settings cuts;
  cuts.keepRecent = 2;
  cuts.maxToolChars = 700;
  cuts.headTail = 100;
  v.push_back({"small cuts", cuts});
  Settings noFilter;
  noFilter.filterToolOutput = false;
  v.push_back({"no digests", noFilter});
  Settings noRedact;
  noRedact.redactSecrets = false;
  // This variant differs from the defaults in two settings, masking and the output limit.
  noRedact.maxToolChars = 1000;
  v.push_back({"no masking", noRedact});
  Settings capped;
  capped.contextWindow = 12000;  // the cap drops old turns by their estimates
  v.push_back({"context cap", capped});
  Settings clearing;
  clearing.clearKeepTokens = 2000;
  clearing.clearKeepCalls = 2;
  clearing.pruneRunKeepTokens = 500;
  v.push_back({"clearing", clearing});
  return v;
}

// An agent session growing one round per request: captured command outputs with
// their commands, re-reads (duplicates), secrets, an errored run, long and
// non-ASCII outputs, a content list, reasoning. Returns the bodies in order.
std::vector<std::string> growingSession(int rounds) {
  struct Round {
    std::string name, args, output;
  };
  // Gives the arguments as JSON text. That text is quoted once more when the message is built,
  // because the chat format carries arguments as a string.
  auto cmd = [](const std::string& c) { return "{\"command\":" + quoteString(c) + "}"; };
  // The session cycles through these 14 kinds, so 40 rounds repeat each one at least once with the
  // same command and output; this is where the duplicates come from.
  const std::vector<Round> kinds = {
      {"bash", cmd("git log -n 40"), fixture("git_log.txt")},
      {"bash", cmd("cd app && git status"), fixture("git_status.txt")},
      {"bash", cmd("git diff -U10 HEAD~1 HEAD"), fixture("git_diff_u10.txt")},
      {"bash", cmd("grep -rn --color=always 'def ' json/"), fixture("grep_color.txt")},
      {"bash", cmd("ls -laR"), fixture("ls_laR.txt")},
      {"bash", cmd("python3 -m pytest tests"), fixture("pytest_fail.txt")},
      {"bash", cmd("npm install --verbose left-pad"), fixture("npm_install_verbose.txt")},
      {"bash", cmd("cargo build"), fixture("cargo_error.txt")},
      {"bash", cmd("make"), fixture("make_gxx_error.txt")},
      {"bash", cmd("npm view express versions --json"), fixture("npm_versions.json")},
      {"read_file", "{\"path\":\"a.txt\"}",
       "same file, read again and again\n" + fixture("tree.txt")},
      {"bash", cmd("env"),
       "HOME=/home/dev\nOPENAI_API_KEY=sk-" + std::string(48, 'q') +
           "\nDATABASE_URL=postgres://app:hunter2hunter2@db:5432/app\n\"password\": "
           "\"abcdefghij12345\"\n"},
      {"bash", cmd("./run.sh"),
       std::string(300, 'x') + "\nTraceback (most recent call last):\n  boom\nError: failed\n"},
      {"grep_search", "{\"query\":\"\u00e9t\u00e9\"}",
       fixture("grep_rn.txt") + "caf\u00e9 \u2028 na\u00efve \u00fcber <b>&amp;</b>\n"},
  };
  // Kept without its closing brackets, so each round can append to it and each body closes its own
  // copy.
  std::string msgs = R"({"role":"system","content":"You are a coding agent."},)"
                     R"({"role":"user","content":"Fix the build."})";
  std::vector<std::string> bodies;
  for (int i = 0; i < rounds; ++i) {
    // Round 14 is kind 0 again, but under the new id call_14, so equal outputs belong to different
    // calls.
    const Round& r = kinds[static_cast<size_t>(i) % kinds.size()];
    const std::string id = "call_" + std::to_string(i);
    msgs += R"(,{"role":"assistant","content":"",)";
    if (i % 2 == 0) msgs += R"("reasoning_content":"Next I look at the output.",)";
    msgs += R"("tool_calls":[{"id":")" + id + R"(","type":"function","function":{"name":)" +
            quoteString(r.name) + R"(,"arguments":)" + quoteString(r.args) + "}}]}";
    // Rounds 3, 8, 13 and so on. As 5 and 14 share no factor, the list form moves across the
    // kinds: kind 4 is a plain string in round 4 and a list in round 18.
    if (i % 5 == 3) {  // a content list
      msgs += R"(,{"role":"tool","tool_call_id":")" + id +
              R"(","content":[{"type":"text","text":)" + quoteString(r.output) + "}]}";
    } else {
      msgs += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":)" +
              quoteString(r.output) + "}";
    }
    if (i % 4 == 3) msgs += R"(,{"role":"user","content":"Go on."})";
    // Each body holds the whole history so far, as a client resends it: the first has 4 messages,
    // the 40th has 92.
    bodies.push_back(R"({"model":"m","messages":[)" + msgs + "]}");
  }
  return bodies;
}

// What one run of the stages gives: the body, the outcome, the tally and the
// archive lines (their time stamps taken out).
struct Result {
  // The defaulted comparison takes in every field, so a field added here is checked too. Bridge
  // runs fill only body, summarized and archive; the others stay at their defaults on both sides.
  std::string body;
  int64_t summarized = 0;
  std::string notice;
  tStats tally;
  std::string messages;
  std::vector<std::string> archive;
  bool operator==(const Result&) const = default;
};

class MemoDifferential : public TempDirTest {
 protected:
  // The base class goes first, since the log is placed under dir_. Clearing the memo keeps entries
  // of an earlier test from making a cold run warm.
  void SetUp() override {
    TempDirTest::SetUp();
    log::init((dir_ / "test.log").string(), false);
    clearMemo();
  }
  void TearDown() override {
    // Tests switch the memo off, and one that ends early on a failed assertion would otherwise
    // leave it off for those after it.
    setMemoEnabled(true);
    clearMemo();
    TempDirTest::TearDown();
  }

  // Reads and consumes the archive: the file is removed so that the next run's lines are not mixed
  // with these. Time stamps are cut out because they differ between otherwise equal runs.
  std::vector<std::string> archiveLines() {
    static const std::regex ts(R"("ts":[0-9]+,)");
    std::vector<std::string> out;
    std::istringstream in(readFile(store::ArchivePath()));
    for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, ts, ""));
    fs::remove(store::ArchivePath());
    return out;
  }

  // Runs the same input twice, once as body text through transformRequest and once as a parsed
  // tree through transformMessages, which also gives the tally. The archive is read only after
  // both, so it holds the lines of either call.
  Result chat(const std::string& input, const Variant& v) {
    const Settings& s = v.s;
    // Removing a file that does not exist is no error, so this also works before anything was
    // archived.
    fs::remove(store::ArchivePath());
    Result r;
    r.body = input;
    ChatRequest req = kReq;
    const ChatOutcome out = transformRequest(req, r.body, s);
    r.summarized = out.summarized;
    r.notice = out.notice;
    // Parsed from input and not from r.body, which has been rewritten by now. The input must hold
    // a messages array.
    auto tree = json::parse(input);
    // A reference into the tree: the stages change the messages in place, and the result is then
    // written out from it.
    json::Array& msgs = tree->find("messages")->arr();
    r.tally = transformMessages(msgs, s);
    r.messages = json::writeCompact(json::Value(msgs));
    r.archive = archiveLines();
    return r;
  }

  Result bridge(const std::string& input, std::string_view kind, const Variant& v) {
    fs::remove(store::ArchivePath());
    Result r;
    r.body = input;
    // The bridge rewrites the body in place and returns one number, which is kept in summarized
    // for the comparison.
    r.summarized = transformBridge("POST", "/v1/x", kind, r.body, v.s);
    r.archive = archiveLines();
    return r;
  }

  static inline const ChatRequest kReq{"POST", "/v1/chat/completions", "", "default",
                                       "http://127.0.0.1:8888"};
};

TEST_F(MemoDifferential, ChatSessionsGiveTheSameBytesWithTheMemoOnAndOff) {
  const std::vector<std::string> bodies = growingSession(40);
  const std::vector<Variant> vs = variants();
  // All expected results, 8 variants times 40 bodies, are computed before the memo is switched on,
  // so none of them can depend on it.
  std::vector<std::vector<Result>> expected(vs.size());
  setMemoEnabled(false);
  for (size_t v = 0; v < vs.size(); ++v)
    for (const std::string& b : bodies) expected[v].push_back(chat(b, vs[v]));

  setMemoEnabled(true);
  clearMemo();
  bool rewrote = false, archived = false;
  // Only the very first request of the cold pass meets an empty memo: later bodies repeat the
  // earlier rounds, and later variants meet what the earlier ones left. The warm pass then repeats
  // everything with all variants' entries already offered to the memo.
  for (const char* pass : {"cold", "warm"}) {
    for (size_t v = 0; v < vs.size(); ++v) {
      for (size_t i = 0; i < bodies.size(); ++i) {
        const Result got = chat(bodies[i], vs[v]);
        // Stops at the first difference, as later requests contain the same rounds and would
        // likely repeat it.
        ASSERT_EQ(got, expected[v][i]) << pass << " " << vs[v].name << " request " << i;
        rewrote |= got.body != bodies[i];
        archived |= !got.archive.empty();
      }
    }
  }
  // Without these checks the comparison could pass on a session that no rule touched, or with a
  // memo that stored nothing.
  EXPECT_TRUE(rewrote && archived);  // the session exercises the rules
  EXPECT_GT(memoBytes(), 0u);
}

TEST_F(MemoDifferential, BridgeSessionsGiveTheSameBytesWithTheMemoOnAndOff) {
  const std::pair<const char*, std::string_view> sessions[] = {
      {"anthropic_session.json", kAnthropic}, {"responses_session.json", kResponses}};
  const std::vector<Variant> vs = variants();
  for (const auto& [file, kind] : sessions) {
    const std::string body = readFile(fs::path(KEVO_TESTDATA) / "bridge" / file);
    // An unreadable file gives an empty body, which would compare equal in every variant and prove
    // nothing.
    ASSERT_FALSE(body.empty()) << file;
    setMemoEnabled(false);
    std::vector<Result> expected;
    for (const Variant& v : vs) expected.push_back(bridge(body, kind, v));
    // The memo is not cleared between the two sessions, so the second one also runs over entries
    // of the first.
    setMemoEnabled(true);
    for (int pass = 0; pass < 2; ++pass)
      for (size_t v = 0; v < vs.size(); ++v)
        EXPECT_EQ(bridge(body, kind, vs[v]), expected[v]) << file << " " << vs[v].name;
  }
}

TEST_F(MemoDifferential, MaskingThroughTheMemoMatchesThePatterns) {
  // A mix of texts with secrets, long filler, a captured command output and a text of only 39
  // bytes, so that long and short input are both covered.
  const std::string texts[] = {
      "export MY_API_KEY=sk-" + std::string(48, 'a') + " and more text to pass the threshold....",
      std::string(100, 'x') + " Authorization: Bearer " + std::string(40, 'T') +
          " \"password\": \"abcdefghijklmn\"",
      std::string(500, 'y'),
      fixture("git_log.txt"),
      "short sk-" + std::string(30, 'b'),
  };
  for (const std::string& t : texts) {
    // The unfiltered variant is the reference for both redactText and the in-place form.
    const std::string want = redactTextUnfiltered(t);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(redactText(t), want);  // cold, then remembered
    std::string inPlace = t;
    // The return value must tell whether the text was changed, not merely whether it was looked
    // at.
    EXPECT_EQ(redactTextInPlace(inPlace), want != t);
    EXPECT_EQ(inPlace, want);
  }
}

TEST_F(MemoDifferential, TokenEstimatesAreTheSameWithTheMemoOnAndOff) {
  const std::vector<std::string> bodies = growingSession(30);
  std::vector<int64_t> expected;
  setMemoEnabled(false);
  // The parsed tree is a temporary that lives until the whole statement ends, so the pointer from
  // find stays valid for the estimate.
  for (const std::string& b : bodies)
    expected.push_back(estTokens(*json::parse(b)->find("messages")));
  setMemoEnabled(true);
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      // Parsed anew in each pass, so a remembered estimate has to hold for equal content in other
      // objects. Both overloads, for a value and for an array, must agree.
      const auto tree = json::parse(bodies[i]);
      EXPECT_EQ(estTokens(*tree->find("messages")), expected[i]) << i;
      EXPECT_EQ(estTokens(tree->find("messages")->arr()), expected[i]) << i;
    }
  }
}

// A full memo forgets; it never fails and never answers wrongly.
TEST_F(MemoDifferential, AMemoAtItsBoundRecomputes) {
  // Far more distinct masked texts than the masking memo holds.
  const size_t each = 64 * 1024;
  // Together the texts come to at least twice the bound, whatever its value: a bound of 8 MiB
  // would give 256 texts of 64 KiB.
  const size_t n = 2 * kRedactMemoBytes / each;
  for (size_t i = 0; i < n; ++i) {
    std::string t(each, 'z');
    // Puts the number in place of the first 20 bytes, which makes each text distinct. With the
    // token added, text 0 has 65536 - 20 + 1 + 23 = 65540 bytes, so none falls below 64 KiB.
    t.replace(0, 20, std::to_string(i));
    t += " token=abcdefghijklmnop";
    const std::string want = redactTextUnfiltered(t);
    ASSERT_EQ(redactText(t), want) << i;
  }
  // memoBytes is checked against the sum of both bounds, since it is not limited to the masking
  // memo.
  EXPECT_LE(memoBytes(), kRedactMemoBytes + kOutputMemoBytes);
  // Builds the text of i = 0 again, the oldest one; whether it is still remembered or computed
  // anew, the answer must be the same.
  const std::string first = std::string(each, 'z').replace(0, 20, "0") + " token=abcdefghijklmnop";
  EXPECT_EQ(redactText(first), redactTextUnfiltered(first));
}

}  // namespace
}  // namespace kevo::transform
