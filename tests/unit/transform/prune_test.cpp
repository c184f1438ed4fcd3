/*
 * Exercises the pruning of a conversation before it is forwarded: which messages are old enough to
 * change, and what then happens to their tool outputs and reasoning. Most tests build a small chat
 * list, pass it to transformMessages, which edits it in place, and compare the texts and the
 * returned counters. Others call the parts directly: callKey, looksErrish, prunedContent,
 * pruneOutput and the stale-boundary functions. Tests that touch the archive derive from InTempDir
 * and read the entries back. The expected boundaries depend on message positions, so adding or
 * removing a padding message moves them.
 */
#include "kevoproxy/transform/prune.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/walk.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kevoproxy/digest/dispatch.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/store/archive.h"
#include "temp_dir_test.h"

namespace kevo::transform {
namespace {

namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

// ---- conversation builders -------------------------------------------------

Value msg(std::string role, Value content) {
  return Value(Object{{"role", Value(std::move(role))}, {"content", std::move(content)}});
}
Value user(std::string text = "go on") {
  return msg("user", Value(std::move(text)));
}
// The arguments are a string that holds JSON, not a JSON object. They go into the call's key as
// they are, so two spellings of the same object make two keys.
Value call(std::string id, std::string name, std::string args) {
  return Value(Object{{"id", Value(std::move(id))},
                      {"type", Value("function")},
                      {"function", Value(Object{{"name", Value(std::move(name))},
                                                {"arguments", Value(std::move(args))}})}});
}
// The content is an empty string, so the calls alone make this a turn that did something; the
// reasoning rule depends on that difference.
Value calls(Array cs) {
  return Value(Object{
      {"role", Value("assistant")}, {"content", Value("")}, {"tool_calls", Value(std::move(cs))}});
}
// Takes any Value as content, which lets a test give an output as a list of parts or in a
// malformed shape; tool() covers the usual plain string.
Value toolValue(std::string id, Value content) {
  return Value(Object{{"role", Value("tool")},
                      {"tool_call_id", Value(std::move(id))},
                      {"content", std::move(content)}});
}
Value tool(std::string id, std::string text) {
  return toolValue(std::move(id), Value(std::move(text)));
}

const Value* content(const Value& m) {
  return m.find("content");
}
std::string text(const Value& m) {
  const Value* c = content(m);
  // Absent, null or list content gives a fixed phrase instead of a failed access, so a wrong shape
  // shows up as a readable mismatch. Two list contents therefore compare equal here whatever they
  // hold.
  return c && c->isString() ? c->str() : std::string("<not a text>");
}

// Settings that isolate one rule: no masking, no digests, no archive.
Settings quiet(int64_t keepRecent = 2) {
  // Everything not set here keeps its default. Stripping of reasoning stays on, which the
  // stale-rule test relies on, and so do the size limits unless a test sets its own.
  Settings s;
  s.keepRecent = keepRecent;
  s.redactSecrets = false;
  s.filterToolOutput = false;
  s.pruneArchive = false;
  return s;
}

std::string readFile(const fs::path& p) {
  // Binary mode keeps the bytes as they are, since lengths and archive ids are computed from them.
  // A file that can't be opened gives an empty string, not an error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tests that read or write the archive use this fixture. Plain TEST cases have to keep
// pruneArchive off, as quiet() does, because they don't get the temporary directory.
class InTempDir : public TempDirTest {
 protected:
  std::vector<store::ArchiveEntry> archived() {
    // Reads at most 1000 entries, newest first; the digest test depends on that order when it
    // looks at entries 0 and 1. With no archive file the list is empty, which the cases with the
    // archive off count on.
    return store::listArchiveAt(store::ArchivePath(), 1000);
  }
};

// ---- stale-message rule ----------------------------------------------------

// Which messages can be changed is observed through the reasoning rule: every
// assistant message carries reasoning, and only stale ones lose it.
TEST(StaleRule, OnlyOlderMessagesUpToTheLastUserTurn) {
  struct Case {
    const char* name;
    std::string roles;  // one letter a message: u = user, a = assistant
    int64_t keepRecent;
    std::string stale;  // 's' where the message is stale, '.' elsewhere
  };
  // The stale part ends at the smaller of size - keepRecent - 1 and the index after the last user
  // message. For "auauau" with keepRecent 2 these are 3 and 6, so three messages are stale. For
  // the 20-message row they are 17 and 3, so the long run after the user turn stays.
  const Case cases[] = {
      {"keepRecent+1 messages: none stale", "aaaaaau", 6, "......."},
      {"keepRecent+2 messages: only the first", "aaaaaaau", 6, "s......."},
      {"no user message: all but the last keepRecent", "aaaaaaaaaa", 3, "ssssss...."},
      {"nothing after the last user turn", "aauaaaaaaaaaaaaaaaaa", 2, "sss................."},
      {"last user turn itself can be stale", "aaua", 0, "sss."},
      {"keepRecent 0, all stale but the last", "aaau", 0, "sss."},
      {"single message", "a", 0, "."},
      {"user at the end makes everything older eligible", "auauau", 2, "sss..."},
  };
  for (const Case& c : cases) {
    Array list;
    for (char r : c.roles) {
      if (r == 'u') {
        list.push_back(user());
      } else {
        // The turn needs visible text as well as reasoning: a turn with neither text nor calls
        // keeps its reasoning even when stale, and would then look recent here.
        Value m = msg("assistant", Value("answer"));
        m.set("reasoning_content", Value("thinking"));
        list.push_back(std::move(m));
      }
    }
    transformMessages(list, quiet(c.keepRecent));
    std::string got;
    for (const Value& m : list) {
      const bool isAssistant = m.find("role")->str() == "assistant";
      got += isAssistant && !m.find("reasoning_content") ? 's' : '.';
    }
    // A stale user message is left alone: mark the expected user positions '.'.
    std::string want = c.stale;
    // User messages carry no reasoning, so the probe can't tell a stale one from a recent one.
    // Both strings show '.' at those positions.
    for (size_t i = 0; i < c.roles.size(); ++i)
      if (c.roles[i] == 'u') want[i] = '.';
    EXPECT_EQ(got, want) << c.name;
  }
}

// ---- duplicates and the call tables ----------------------------------------

TEST(CallKey, NameNulArguments) {
  // The length is given because a plain C string would end at the NUL: 9 bytes of name, 1 NUL and
  // 16 bytes of arguments make 26. With both parts empty the separator alone remains.
  EXPECT_EQ(callKey("read_file", R"({"path":"a.txt"})"),
            std::string("read_file\0{\"path\":\"a.txt\"}", 26));
  EXPECT_EQ(callKey("", ""), std::string(1, '\0'));
}

// An output is replaced only if its call's key occurs again later and the last output under that
// key has the same text. The newest copy stays in full, so the model can still read what the
// marker stands for.
TEST(Duplicate, LaterIdenticalCallWins) {
  const std::string args = R"({"path":"a.txt"})";
  struct Case {
    const char* name;
    Array convo;
    std::vector<std::string> want;  // content of each message afterwards ("" = unchanged)
    int64_t deduped;
  };
  const std::string dup(kDuplicateMarker);
  // The conversation is followed by a user turn and two padding messages, so with
  // keepRecent 2 everything listed here is stale.
  std::vector<Case> cases;
  cases.push_back({"same key twice, same output: the first output is replaced",
                   {calls({call("c1", "read_file", args)}), tool("c1", "v1"),
                    calls({call("c2", "read_file", args)}), tool("c2", "v1")},
                   {"", dup, "", ""},
                   1});
  // The key matches but the text differs, "v1" against "v2", as when a file changed between two
  // reads. Replacing the first would lose a state that is found nowhere else.
  cases.push_back({"same key twice, another output: the earlier one is a fact of its own",
                   {calls({call("c1", "read_file", args)}), tool("c1", "v1"),
                    calls({call("c2", "read_file", args)}), tool("c2", "v2")},
                   {"", "", "", ""},
                   0});
  cases.push_back({"white space in arguments makes another call",
                   {calls({call("c1", "read_file", args)}), tool("c1", "v1"),
                    calls({call("c2", "read_file", R"({"path": "a.txt"})")}), tool("c2", "v2")},
                   {"", "", "", ""},
                   0});
  cases.push_back({"another tool name makes another call",
                   {calls({call("c1", "read_file", args)}), tool("c1", "v1"),
                    calls({call("c2", "cat_file", args)}), tool("c2", "v2")},
                   {"", "", "", ""},
                   0});
  // Two of the calls sit in one assistant message, so the outputs are at indices 1, 2 and 4. The
  // first two equal the last and are replaced, which gives a count of 2.
  cases.push_back({"three identical calls: only the last output stays",
                   {calls({call("c1", "ls", "{}"), call("c2", "ls", "{}")}), tool("c1", "a"),
                    tool("c2", "a"), calls({call("c3", "ls", "{}")}), tool("c3", "a")},
                   {"", dup, dup, "", ""},
                   2});
  // Each output is compared with the last one only. The two "a" outputs equal each other but not
  // the final "c", so neither is replaced.
  cases.push_back({"the last output decides: an earlier one equal to a middle one stays",
                   {calls({call("c1", "ls", "{}"), call("c2", "ls", "{}")}), tool("c1", "a"),
                    tool("c2", "a"), calls({call("c3", "ls", "{}")}), tool("c3", "c")},
                   {"", "", "", "", ""},
                   0});
  cases.push_back({"an output answering an unknown id is not a duplicate",
                   {calls({call("c1", "ls", "{}")}), tool("zz", "a"),
                    calls({call("c2", "ls", "{}")}), tool("c2", "b")},
                   {"", "", "", ""},
                   0});
  // Calls are looked up by id and the later entry wins, so both outputs count under the key of
  // "pwd". Their texts, "a" and "b", differ, and nothing is replaced.
  cases.push_back({"a reused id points at its last call's key",
                   {calls({call("c1", "ls", "{}")}), tool("c1", "a"),
                    calls({call("c1", "pwd", "{}")}), tool("c1", "b")},
                   {"", "", "", ""},
                   0});
  // Both calls give the same five key bytes, a NUL b NUL c: once from the name "a NUL b" with
  // arguments "c", once from "a" with "b NUL c". Since the joined key is all that is compared,
  // they count as one call.
  cases.push_back({"a tool name holding NUL compares as the whole key",
                   {calls({call("c1", std::string("a\0b", 3), "c")}), tool("c1", "x"),
                    calls({call("c2", "a", std::string("b\0c", 3))}), tool("c2", "x")},
                   {"", dup, "", ""},
                   1});
  // Equal lists count as equal outputs too. The marker takes the place of the whole list, so the
  // content turns from an array into a plain string.
  cases.push_back(
      {"list content is replaced by the marker",
       {calls({call("c1", "ls", "{}")}),
        toolValue("c1", Value(Array{Value(Object{{"type", Value("text")}, {"text", Value("a")}})})),
        calls({call("c2", "ls", "{}")}),
        toolValue("c2",
                  Value(Array{Value(Object{{"type", Value("text")}, {"text", Value("a")}})}))},
       {"", dup, "", ""},
       1});
  for (Case& c : cases) {
    // The case's own conversation is kept for the comparison below. Three messages are added to
    // the copy: with four listed, the size is 7 and the stale part ends at 7 - 2 - 1 = 4, exactly
    // after the listed ones.
    Array list = c.convo;
    list.push_back(user());
    list.push_back(msg("assistant", Value("pad")));
    list.push_back(msg("assistant", Value("pad")));
    const tStats t = transformMessages(list, quiet(2));
    EXPECT_EQ(t.Deduped, c.deduped) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const std::string want = c.want[i].empty() ? text(c.convo[i]) : c.want[i];
      EXPECT_EQ(text(list[i]), want) << c.name << " message " << i;
    }
  }
}

TEST(Duplicate, RecentOutputsAreNeverReplaced) {
  Array list = {user("start"), calls({call("c1", "ls", "{}")}), tool("c1", "a"),
                calls({call("c2", "ls", "{}")}), tool("c2", "b")};
  // The repeated call's output is within the last keepRecent messages.
  EXPECT_EQ(transformMessages(list, quiet(3)).Deduped, 0);
  EXPECT_EQ(text(list[2]), "a");
}

// ---- errored outputs ----------------------------------------------------------

TEST(LooksErrish, Pattern) {
  struct Case {
    std::string text;
    bool want;
  };
  // An "error" member counts only when its value says something: null, false, 0 and "" don't. The
  // word alone, as in "error boom", isn't enough either, and an exit code or status has to be
  // nonzero.
  const Case cases[] = {
      {R"({"error": null})", false},
      {R"({"error": false})", false},
      {R"({"error": 0})", false},
      {R"({"error": ""})", false},
      {R"({"error": {"code": 5}})", true},
      {R"({"error":[1]})", true},
      {R"({"error" :  true})", true},
      {R"({"error": 7})", true},
      {R"({"error": "boom"})", true},
      {"Error: boom", true},
      {"ERROR:", true},
      {"error boom", false},
      {"Traceback (most recent call last):", true},
      {"RuntimeException: x", true},
      {"exception raised", false},
      {"exit code 0", false},
      {"exit code 1", true},
      {"Exit Status: 2", true},
      {"exit status = 3", true},
      {"exit code: 0 then 5", false},
      {"Process exited with code 2", true},
      {"exited with 1", true},
      {"exited with code 0", false},
      {"all good", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksErrish(c.text), c.want) << c.text;
}

TEST(LooksErrish, ReadsOnlyTheLast1500Bytes) {
  // The window is the last 1500 bytes. In 5000 bytes it starts at offset 3500, far behind a
  // "Traceback" at the front but well before one at the end.
  std::string early = "Traceback" + std::string(4991, 'x');  // 5000 bytes, word in the first 3000
  EXPECT_FALSE(looksErrish(early));
  std::string late = std::string(4991, 'x') + "Traceback";
  EXPECT_TRUE(looksErrish(late));
  // The window starts exactly 1500 bytes before the end.
  std::string edge = "error:" + std::string(1494, 'x');
  // "error:" plus 1494 bytes is exactly 1500, so the whole word is in the window. One more byte
  // pushes the leading "e" out, and "rror:" no longer matches.
  EXPECT_TRUE(looksErrish(edge));
  EXPECT_FALSE(looksErrish(edge + "x"));
}

Array staleTool(std::string output) {
  // With keepRecent 2 the five messages give a stale end of 5 - 2 - 1 = 2, so the call and its
  // output at index 1 are stale. The tests below read the result from that index.
  return {calls({call("c1", "bash", R"({"command":"make"})")}), tool("c1", std::move(output)),
          user(), msg("assistant", Value("a")), msg("assistant", Value("b"))};
}

TEST(Errored, CutToTheFirst200BytesWithMarker) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;  // empty: unchanged
    int64_t purged;
  };
  const std::string errTail = "\nError: boom";
  // The error line sits at the very end, so it is recognised in the text's last bytes and then
  // lost by the cut. The tail has 12 bytes, which leaves 188 or 189 bytes of filler in front.
  const std::string at200 = std::string(200 - errTail.size(), 'x') + errTail;
  const std::string at201 = std::string(201 - errTail.size(), 'x') + errTail;
  // "é" (2 bytes) straddling byte 200 disappears from the kept head.
  const std::string straddle = std::string(199, 'y') + "\xC3\xA9" + errTail;
  // The limit is inclusive: 200 bytes stay whole. In the straddling case the cut falls between the
  // two bytes of the character, so 199 bytes are kept rather than half a character. The 3000-byte
  // output shows that length alone doesn't trigger this rule.
  const std::vector<Case> cases = {
      {"exactly 200 bytes kept whole", at200, "", 0},
      {"201 bytes cut", at201, at201.substr(0, 200) + std::string(kErroredMarker), 1},
      {"character at the cut dropped", straddle,
       std::string(199, 'y') + std::string(kErroredMarker), 1},
      {"long clean output untouched", std::string(3000, 'z'), "", 0},
  };
  for (const Case& c : cases) {
    Array list = staleTool(c.output);
    const tStats t = transformMessages(list, quiet(2));
    EXPECT_EQ(t.Purged, c.purged) << c.name;
    EXPECT_EQ(text(list[1]), c.want.empty() ? c.output : c.want) << c.name;
  }
  // Pins the marker's exact text, since the cases above are built from the constant and would
  // follow a change of it unnoticed.
  EXPECT_EQ(kErroredMarker, " \u2026[KEVO: errored tool output truncated]");
}

// ---- oversized outputs -----------------------------------------------------------

TEST(Oversized, CutAboveMaxToolChars) {
  // The comparison is "longer than": 6000 bytes pass unchanged and 6001 are cut. The expected text
  // comes from prunedContent itself, so this test covers when to cut, and the ones below cover
  // what the cut looks like.
  Settings s = quiet(2);
  s.maxToolChars = 6000;
  s.headTail = 1500;
  {
    Array list = staleTool(std::string(6000, 'a'));
    EXPECT_EQ(transformMessages(list, s).Pruned, 0);
    EXPECT_EQ(text(list[1]).size(), 6000u);
  }
  {
    const std::string out = std::string(3000, 'a') + std::string(3001, 'b');
    Array list = staleTool(out);
    EXPECT_EQ(transformMessages(list, s).Pruned, 1);
    EXPECT_EQ(text(list[1]), prunedContent(out, 1500, false));
  }
}

TEST(PrunedContent, ExactMarker) {
  // The three runs add up to the 7000 named in the marker. Distinct letters show that head and
  // tail are kept and that only the middle goes.
  const std::string out = std::string(1500, 'h') + std::string(4000, 'm') + std::string(1500, 't');
  EXPECT_EQ(prunedContent(out, 1500, false),
            "[KEVO: tool output pruned, was 7000 chars \u2014 contents may be partial; re-read the "
            "file before writing or editing it]\n" +
                std::string(1500, 'h') + "\n\u2026\n" + std::string(1500, 't'));
}

TEST(PrunedContent, ShortTextKeepsHalfAtEachEnd) {
  const std::string out = std::string(500, 'h') + std::string(500, 't');
  // Each end gets the smaller of the requested size and half the length. Here that is min(1500,
  // 500), so the 1000 bytes survive in full and are not repeated by overlapping ends.
  const std::string got = prunedContent(out, 1500, false);
  EXPECT_EQ(got.substr(got.find("]\n") + 2),
            std::string(500, 'h') + "\n\u2026\n" + std::string(500, 't'));
  // An odd length drops the middle byte; zero keeps nothing.
  EXPECT_NE(prunedContent("abc", 1500, false).find("was 3 chars"), std::string::npos);
  // 3 / 2 is 1, so "a" and "c" stay and "b" goes. With size 0 both ends are empty, but the marker
  // and the separator are still written.
  EXPECT_TRUE(prunedContent("abc", 1500, false).ends_with("]\na\n\u2026\nc"));
  EXPECT_TRUE(prunedContent("abcdef", 0, false).ends_with("]\n\n\u2026\n"));
  // A size near the top of the range still means "half at each end".
  EXPECT_TRUE(prunedContent("abcdef", INT64_MAX, false).ends_with("]\nabc\n\u2026\ndef"));
}

TEST(PrunedContent, StraddlingCharactersDropped) {
  // "€" is 3 bytes. With size 4 the head ends inside it and the tail starts inside it.
  const std::string out =
      "abc\xE2\x82\xAC"
      "def"
      "\xE2\x82\xAC"
      "ghi";  // 15 bytes
  // The head is bytes 0 to 3, "abc" and the first byte of the sign; the tail is bytes 11 to 14,
  // the last byte of the other sign and "ghi". Both fragments are dropped, so each end has 3 bytes
  // instead of 4 and the result stays valid UTF-8.
  const std::string got = prunedContent(out, 4, false);
  EXPECT_TRUE(got.ends_with("]\nabc\n\u2026\nghi")) << got;
}

TEST_F(InTempDir, PrunedContentArchivesFirst) {
  const std::string out(7000, 'q');
  const std::string got = prunedContent(out, 1500, true);
  // The id is computed from the text alone, so the test can work it out separately and expect the
  // same one in the marker and in the stored entry.
  const std::string id = store::archiveId(out);
  EXPECT_TRUE(got.starts_with("[KEVO: tool output pruned, was 7000 chars id=" + id + " \u2014"))
      << got.substr(0, 120);
  const auto entries = archived();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ID, id);
  EXPECT_EQ(entries[0].Text, out);
}

TEST_F(InTempDir, UnwritableArchiveStillNamesTheId) {
  // A directory where the file should be: no process can append to it.
  fs::create_directories(store::ArchivePath());
  Settings s = quiet(2);
  s.pruneArchive = true;
  s.maxToolChars = 100;
  const std::string out(500, 'w');
  Array list = staleTool(out);
  // A failed write doesn't stop the cut: the output is still shortened and counted, and the marker
  // carries the id although no entry could be stored under it.
  EXPECT_EQ(transformMessages(list, s).Pruned, 1);
  EXPECT_NE(text(list[1]).find(" id=" + store::archiveId(out) + " \u2014"), std::string::npos);
}

// ---- digests -----------------------------------------------------------------------

std::string fixture(const char* name) {
  // KEVO_TESTDATA is set by the build. Expected digests are computed from the same files by
  // calling filterToolOutput directly, so a fixture can change as long as the assertions about its
  // digest still hold.
  return readFile(fs::path(KEVO_TESTDATA) / "digest" / name);
}

TEST_F(InTempDir, DigestThenCutWhenStillTooLong) {
  const std::string log = fixture("git_log.txt");
  const std::string digest = digest::filterToolOutput("bash", "git log", log);
  // These two checks guard the premise. If the log weren't digested, or its digest fitted into 300
  // bytes, the two-step path wouldn't be taken at all.
  ASSERT_NE(digest, log) << "the fixture must be digestible";
  ASSERT_GT(digest.size(), 300u);

  Settings s = quiet(2);
  s.filterToolOutput = true;
  s.pruneArchive = true;
  s.maxToolChars = 300;
  s.headTail = 100;
  Array list = {calls({call("c1", "bash", R"({"command":"git log"})")}), tool("c1", log), user(),
                msg("assistant", Value("a")), msg("assistant", Value("b"))};
  const tStats t = transformMessages(list, s);
  EXPECT_EQ(t.Filtered, 1);
  EXPECT_EQ(t.Pruned, 1);
  // Size and id in the marker belong to the digest, not to the log, because the cut works on what
  // the digest step left. The expected ends are plain 100-byte pieces, so this holds as long as
  // neither cut in the digest falls inside a multi-byte character.
  EXPECT_EQ(text(list[1]), "[KEVO: tool output pruned, was " + std::to_string(digest.size()) +
                               " chars id=" + store::archiveId(digest) +
                               " \u2014 contents may be partial; re-read the file before writing "
                               "or editing it]\n" +
                               digest.substr(0, 100) + "\n\u2026\n" +
                               digest.substr(digest.size() - 100));
  const auto entries = archived();
  // Each step stores the text it is about to replace: first the log before the digest, then the
  // digest before the cut. Both stages can be looked up later.
  ASSERT_EQ(entries.size(), 2u);  // newest first: the digest, then the full output
  EXPECT_EQ(entries[0].Text, digest);
  EXPECT_EQ(entries[1].Text, log);
}

TEST_F(InTempDir, DigestRule) {
  const std::string log = fixture("git_log.txt");
  const std::string digest = digest::filterToolOutput("bash", "git log", log);
  struct Case {
    const char* name;
    bool filter, archive;
    std::string callId;  // the call the output answers
    std::string want;
    int64_t filtered;
    size_t archivedCount;
  };
  // An output that answers "zz" has no call, hence no tool name or command to choose a digest by,
  // and stays as it is. An unchanged output isn't archived either, which is why the last two rows
  // expect no entries.
  const Case cases[] = {
      {"digested and archived", true, true, "c1", digest, 1, 1},
      {"digested, archive off", true, false, "c1", digest, 1, 0},
      {"setting off", false, true, "c1", log, 0, 0},
      {"no call answers the output", true, true, "zz", log, 0, 0},
  };
  for (const Case& c : cases) {
    // The cases share one temporary directory, so entries left by an earlier case would be counted
    // in the next one.
    fs::remove(store::ArchivePath());
    Settings s = quiet(2);
    s.filterToolOutput = c.filter;
    s.pruneArchive = c.archive;
    // Far above the size of the log, so the oversized rule can't cut anything and only the digest
    // rule shows.
    s.maxToolChars = 1 << 20;
    Array list = {calls({call("c1", "bash", R"({"command":"git log --stat"})")}),
                  tool(c.callId, log), user(), msg("assistant", Value("a")),
                  msg("assistant", Value("b"))};
    EXPECT_EQ(transformMessages(list, s).Filtered, c.filtered) << c.name;
    EXPECT_EQ(text(list[1]), c.want) << c.name;
    EXPECT_EQ(archived().size(), c.archivedCount) << c.name;
  }
}

TEST(Digest, DigestedErrorOutputIsNotTruncated) {
  // A failing test run: its digest keeps the failure lines, which look errored.
  const std::string out = fixture("pytest_fail.txt");
  const std::string digest = digest::filterToolOutput("bash", "pytest", out);
  ASSERT_NE(digest, out);
  // The digest is long enough and looks errored, so only the fact that it is a digest keeps the
  // errored rule away. Without these checks a short or harmless digest would pass for the wrong
  // reason.
  ASSERT_GT(digest.size(), kErroredKeepBytes);
  ASSERT_TRUE(looksErrish(digest)) << digest;
  Settings s = quiet(2);
  s.filterToolOutput = true;
  s.maxToolChars = 1 << 20;
  Array list = {calls({call("c1", "bash", R"({"command":"pytest -q"})")}), tool("c1", out), user(),
                msg("assistant", Value("a")), msg("assistant", Value("b"))};
  const tStats t = transformMessages(list, s);
  EXPECT_EQ(t.Filtered, 1);
  // The errored cut would keep just the first 200 bytes and drop the failure lines that the digest
  // was made to preserve.
  EXPECT_EQ(t.Purged, 0);
  EXPECT_EQ(text(list[1]), digest);
}

// ---- the per-output rule, format-free ------------------------------------------------

TEST_F(InTempDir, PruneOutputRules) {
  const std::string log = fixture("git_log.txt");
  const std::string logDigest = digest::filterToolOutput("bash", "git log", log);
  const std::string gitKey = callKey("bash", R"({"command":"git log"})");
  // 250 bytes of filler and a 12-byte error line make 262, over the 200-byte limit. The error text
  // is in the part that gets cut, so the pattern must be tried on the whole output first.
  const std::string errored = std::string(250, 'x') + "\nError: boom";
  const std::string quietLong(300, 'q');  // long for the errored rule, looks fine
  const std::string big(9000, 'b');
  // Starts like an output that was cut earlier but is long enough to be cut again. The two cases
  // with it differ in leaveMarked, which decides whether the prefix protects the text.
  const std::string marked = "[KEVO: tool output pruned, was 9 chars]" + std::string(9000, 'm');
  struct Case {
    const char* name;
    OutputCase in;
    bool archive;
    // No value means the output stays as it is. That differs from an empty string, which would be
    // a replacement.
    std::optional<std::string> want;
    tStats tally;
    std::vector<std::string> archived;
  };
  const std::string erroredCut = errored.substr(0, 200) + std::string(kErroredMarker);
  const std::string quietCut = quietLong.substr(0, 200) + std::string(kErroredMarker);
  // The rows follow the order of the rules: duplicate, digest, errored, oversized. The first one
  // has a digestible key and an errored text, yet only the duplicate counts, and nothing is
  // archived for it. The error flag replaces the pattern but not the length check, so "short"
  // stays whole.
  const Case cases[] = {
      {"duplicate wins over everything",
       {.key = gitKey, .duplicate = true, .text = errored},
       true,
       std::string(kDuplicateMarker),
       {.Deduped = 1},
       {}},
      {"duplicate of an empty output",
       {.duplicate = true, .leaveMarked = true},
       true,
       std::string(kDuplicateMarker),
       {.Deduped = 1},
       {}},
      {"short clean output stays", {.text = "ok"}, true, std::nullopt, {}, {}},
      {"digest archives the original",
       {.key = gitKey, .text = log},
       true,
       logDigest,
       {.Filtered = 1},
       {log}},
      {"digest with the archive off",
       {.key = gitKey, .text = log},
       false,
       logDigest,
       {.Filtered = 1},
       {}},
      {"no key: no digest", {.text = log}, true, std::nullopt, {}, {}},
      {"errored cut keeps the original in the archive",
       {.text = errored},
       true,
       erroredCut,
       {.Purged = 1},
       {errored}},
      {"errored cut, archive off", {.text = errored}, false, erroredCut, {.Purged = 1}, {}},
      {"error flag skips the pattern",
       {.text = quietLong, .errorFlag = true},
       true,
       quietCut,
       {.Purged = 1},
       {quietLong}},
      {"error flag on a short output",
       {.text = "short", .errorFlag = true},
       true,
       std::nullopt,
       {},
       {}},
      {"oversized cut names its archive entry",
       {.text = big},
       true,
       prunedMarker(big, 1500, store::archiveId(big)),
       {.Pruned = 1},
       {big}},
      {"oversized, archive off",
       {.text = big},
       false,
       prunedMarker(big, 1500, ""),
       {.Pruned = 1},
       {}},
      {"marked text still cut on the chat path",
       {.text = marked},
       false,
       prunedMarker(marked, 1500, ""),
       {.Pruned = 1},
       {}},
      {"marked text left alone when asked",
       {.text = marked, .leaveMarked = true},
       true,
       std::nullopt,
       {},
       {}},
  };
  for (const Case& c : cases) {
    Settings s = quiet(2);
    s.filterToolOutput = true;
    s.pruneArchive = c.archive;
    // The head and tail size isn't set, so the expected markers, built with 1500, also depend on
    // the default of headTail.
    s.maxToolChars = 8000;  // above the git log, below the big outputs
    const OutputDecision d = pruneOutput(c.in, s);
    EXPECT_EQ(d.text, c.want) << c.name;
    // Compares the whole tally, so a rule that counted in addition to the expected one would fail
    // the case.
    EXPECT_EQ(d.tally, c.tally) << c.name;
    EXPECT_EQ(d.archive, c.archived) << c.name;
  }
  // pruneOutput only lists in its decision what should be stored; the caller does the writing.
  // That keeps the rule free of file access.
  EXPECT_TRUE(archived().empty()) << "the rule itself never writes the archive";
}

TEST_F(InTempDir, ErroredCutOnTheChatPathArchivesTheOriginal) {
  const std::string out = std::string(300, 'x') + "\nTraceback (most recent call last):";
  Settings s = quiet(2);
  s.pruneArchive = true;
  Array list = staleTool(out);
  EXPECT_EQ(transformMessages(list, s).Purged, 1);
  // The errored marker is a fixed text without an id, unlike the one for oversized outputs. The
  // original is stored all the same.
  const auto entries = archived();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Text, out);
}

TEST(StaleEnd, Bounds) {
  // No user message means only keepRecent limits the result, and a short list gives 0 instead of
  // wrapping around: 7 - 6 - 1 is 0 and 8 - 6 - 1 is 1. With 20 messages and keepRecent 2 that
  // bound is 17, so a last user turn at index 2 gives 3, while one at 19 leaves 17.
  EXPECT_EQ(staleEnd(0, 6, std::nullopt), 0u);
  EXPECT_EQ(staleEnd(7, 6, std::nullopt), 0u);
  EXPECT_EQ(staleEnd(8, 6, std::nullopt), 1u);
  EXPECT_EQ(staleEnd(20, 2, 2), 3u);
  EXPECT_EQ(staleEnd(20, 2, 19), 17u);
}

// ---- a conversation's memory, and the older part of a long run -----------------------

TEST(Governor, ADuplicateMarkerWaitsForACut) {
  Settings s = quiet(1);
  s.maxToolChars = 1000;
  s.headTail = 100;
  const std::string big(5000, 'x');
  // Ten messages with keepRecent 1 and the last user turn at index 7 make indices 0 to 7 stale.
  // The two big outputs at 4 and 6 come from calls with different arguments, so they are cut for
  // their size and not treated as duplicates.
  Array m{user("go"),
          calls(Array{call("a", "read", "{}")}),
          tool("a", std::string(300, 's')),
          calls(Array{call("b", "big", "1")}),
          tool("b", big),
          calls(Array{call("c", "big", "2")}),
          tool("c", big),
          user("more"),
          calls(Array{call("f", "x", "")}),
          tool("f", "y")};
  ForwardMemory memory;
  auto send = [&](bool cut) {
    // Each send starts again from the full, uncut conversation in m. What was cut before is known
    // only from the memory, which is replaced after each send by the one just produced, so the
    // three sends below must run in this order.
    Array list = m;
    Remembered r{.previous = &memory, .governor = [cut](const CutEstimate&) { return cut; }};
    transformMessages(list, s, &r);
    memory = std::move(r.next);
    return list;
  };
  const Array first = send(true);
  EXPECT_EQ(text(first[2]), std::string(300, 's'));  // nothing repeats its call yet
  EXPECT_EQ(text(first[4]).rfind("[KEVO: tool output pruned", 0), 0u);
  EXPECT_EQ(text(first[6]).rfind("[KEVO: tool output pruned", 0), 0u);

  // The call is made again and prints the same; more rounds follow.
  m.insert(m.end(), {calls(Array{call("d", "read", "{}")}), tool("d", std::string(300, 's')),
                     calls(Array{call("g", "big", "4")}), tool("g", big), user("again"),
                     calls(Array{call("h", "x", "")}), tool("h", "y")});
  const Array second = send(false);  // the governor defers
  // Indices 0 to 6 are everything before the turn "more". The earlier cuts are repeated from
  // memory although the governor refuses new ones, so the start of the prompt stays the same byte
  // for byte.
  for (size_t j = 0; j < first.size() - 3; ++j)
    EXPECT_EQ(json::writeCompact(second[j]), json::writeCompact(first[j])) << j;
  // Call "d" has now repeated call "a" with the same output, and the big output at 13 is stale as
  // well, since 17 - 1 - 1 = 15. Both changes are due but wait for the governor's consent.
  EXPECT_EQ(text(second[2]), std::string(300, 's'));
  EXPECT_EQ(text(second[13]), big);

  const Array third = send(true);
  // Once a cut is allowed, the waiting changes are made together: the duplicate at 2 and the
  // oversized output at 13. The output at 4 keeps exactly the text it got in the first send.
  EXPECT_EQ(text(third[2]), std::string(kDuplicateMarker));
  EXPECT_EQ(text(third[4]), text(first[4]));
  EXPECT_EQ(text(third[13]).rfind("[KEVO: tool output pruned", 0), 0u);
}

TEST(RunKeep, OlderPartOfTheCurrentRunIsStaleAndCallsStayWithResults) {
  // One task, then a long run: pairs of a call and a 4,000-byte result (about
  // 1,000 tokens each), and once two parallel calls.
  Array m{msg("system", Value("sys")), user("task")};
  for (int r = 0; r < 20; ++r) {
    const std::string id = fmt::format("c{}", r);
    if (r == 15) {
      // This call message is at index 32, behind the system message, the task and 15 pairs. Its
      // two results follow at 33 and 34, and the later pairs start at 35.
      m.push_back(calls(Array{call(id, "t", "p1"), call("c15b", "t", "p2")}));
      m.push_back(tool(id, std::string(4000, 'p')));
      m.push_back(tool("c15b", std::string(4000, 'q')));
      continue;
    }
    // The round number as argument gives each call a key of its own. With equal arguments the
    // identical results would count as duplicates and not as oversized outputs.
    m.push_back(calls(Array{call(id, "t", std::to_string(r))}));
    m.push_back(tool(id, std::string(4000, 'r')));
  }
  const size_t n = m.size();  // 43
  Settings s = quiet(2);
  s.pruneRunKeepTokens = 0;
  // The only user message is at index 1, so without a token limit the stale part ends at 2 and
  // covers just the system message and the task.
  EXPECT_EQ(staleEndOf(m, chatFormat(), s), 2u);  // 0: the whole run stays
  s.pruneRunKeepTokens = 5000;
  // The newest 5,000 tokens reach back into the result of the parallel pair's
  // second call; the cut moves back to the call itself (index 32).
  EXPECT_EQ(staleEndOf(m, chatFormat(), s), 32u);
  EXPECT_EQ(text(m[32 + 1]).size(), 4000u);
  EXPECT_TRUE(m[32].find("tool_calls"));
  s.pruneRunKeepTokens = 3100;  // two results and two calls
  // Messages 37 to 42 stay: three calls, each with its result of about 1,000 tokens. The boundary
  // falls on a call, so no result is kept without it.
  EXPECT_EQ(staleEndOf(m, chatFormat(), s), 37u);
  s.pruneRunKeepTokens = 1;  // keepRecent still holds
  // One token would leave nearly the whole run stale, but the bound of keepRecent still applies:
  // 43 - 2 - 1 = 40.
  EXPECT_EQ(staleEndOf(m, chatFormat(), s), n - 3);
  s.keepRecent = 60;  // everything is recent
  EXPECT_EQ(staleEndOf(m, chatFormat(), s), 0u);

  s = quiet(2);
  s.maxToolChars = 1000;
  s.pruneRunKeepTokens = 5000;
  Array pruned = m;
  const tStats t = transformMessages(pruned, s);
  EXPECT_EQ(t.Pruned, 15);  // results 0 to 14
  // Index 31 holds the result of round 14, the last one before the boundary at 32. Index 33 is the
  // first result behind it and keeps its full 4000 bytes.
  EXPECT_EQ(text(pruned[31]).rfind("[KEVO: tool output pruned", 0), 0u);
  EXPECT_EQ(text(pruned[33]).size(), 4000u);
}

// ---- reasoning ------------------------------------------------------------------------

TEST(Reasoning, RemovedFromStaleTurnsThatSaidOrDidSomething) {
  struct Case {
    const char* name;
    Value msg;
    bool strip;
    int64_t removed;
  };
  // Adds the role last, so each case lists only the members that matter for the rule.
  auto with = [](Object o) {
    o.emplace_back("role", Value("assistant"));
    return Value(std::move(o));
  };
  // The counter counts removed members, not messages, so a turn with both spellings gives 2. A
  // number or a list as content counts as something said, even an empty list; null and "" don't.
  // Calls count only as a list with at least one entry. A turn with neither keeps its reasoning,
  // as it would otherwise be left with nothing.
  const Case cases[] = {
      {"text and both members",
       with(
           {{"content", Value("x")}, {"reasoning_content", Value("r")}, {"reasoning", Value("r")}}),
       true, 2},
      {"empty text with one call",
       with({{"content", Value("")},
             {"tool_calls", Value(Array{call("c9", "ls", "{}")})},
             {"reasoning_content", Value("r")},
             {"reasoning", Value("r")}}),
       true, 2},
      {"neither content nor calls", with({{"content", Value("")}, {"reasoning", Value("r")}}), true,
       0},
      {"null content, empty call list",
       with({{"content", Value()}, {"tool_calls", Value(Array{})}, {"reasoning", Value("r")}}),
       true, 0},
      {"content as a list", with({{"content", Value(Array{})}, {"reasoning_content", Value("r")}}),
       true, 1},
      {"content as a number", with({{"content", Value::integer(3)}, {"reasoning", Value("r")}}),
       true, 1},
      {"tool_calls not a list", with({{"tool_calls", Value("x")}, {"reasoning", Value("r")}}), true,
       0},
      {"setting off", with({{"content", Value("x")}, {"reasoning", Value("r")}}), false, 0},
  };
  for (const Case& c : cases) {
    // Four messages with keepRecent 2 leave only index 0 stale, 4 - 2 - 1 = 1, so the case's own
    // message is the one that can change.
    Array list = {c.msg, user(), msg("assistant", Value("a")), msg("assistant", Value("b"))};
    Settings s = quiet(2);
    s.stripReasoning = c.strip;
    EXPECT_EQ(transformMessages(list, s).Reasoning, c.removed) << c.name;
    const bool gone = !list[0].find("reasoning") && !list[0].find("reasoning_content");
    EXPECT_EQ(gone, c.removed > 0) << c.name;
  }
}

// ---- redaction and malformed messages ----------------------------------------------------

TEST(TransformMessages, MasksEveryToolOutputFirst) {
  const std::string key = "sk-" + std::string(40, 'A');
  Array list = {user("my key is " + key), calls({call("c1", "bash", R"({"command":"env"})")}),
                tool("c1", "OPENAI=" + key)};
  // With three messages and keepRecent 6 nothing is stale, yet the output is masked: redaction
  // covers recent tool outputs too, unlike the pruning rules.
  Settings s = quiet(6);
  s.redactSecrets = true;
  EXPECT_EQ(transformMessages(list, s).Redacted, 1);
  EXPECT_EQ(text(list[0]), "my key is " + key);  // user text is never masked
  EXPECT_EQ(text(list[2]).find(key), std::string::npos);
  s.redactSecrets = false;
  Array again = {tool("c1", "OPENAI=" + key)};
  EXPECT_EQ(transformMessages(again, s).Redacted, 0);
  EXPECT_EQ(text(again[0]), "OPENAI=" + key);
}

TEST(TransformMessages, MalformedShapesReadAsEmpty) {
  Array list = {
      Value::integer(5),
      Value("a text message"),
      Value(),
      Value(Object{{"role", Value::integer(1)}}),
      Value(Object{{"role", Value("assistant")}, {"tool_calls", Value("nope")}}),
      Value(Object{
          {"role", Value("assistant")},
          {"tool_calls",
           Value(Array{Value::integer(1), Value(Object{}), Value(Object{{"function", Value("f")}}),
                       Value(Object{{"id", Value::integer(3)}, {"function", Value(Object{})}})})}}),
      Value(Object{{"role", Value("tool")}}),
      Value(Object{{"role", Value("tool")}, {"content", Value::integer(7)}}),
      Value(Object{{"role", Value("tool")}, {"content", Value()}, {"tool_call_id", Value(true)}}),
      Value(Object{{"role", Value("tool")}, {"content", Value(Array{Value::integer(1)})}}),
      user(),
      msg("assistant", Value("a")),
      msg("assistant", Value("b")),
  };
  Settings s;  // everything on
  // Thirteen messages give a stale end of 13 - 2 - 1 = 10, so all the malformed ones, 0 to 9, go
  // through the rules. The archive is off because this test has no temporary directory.
  s.keepRecent = 2;
  s.pruneArchive = false;
  const tStats t = transformMessages(list, s);
  // Calls and tool messages without ids meet under the empty id, whose last call
  // wins; nothing has text to cut, digest or mask.
  EXPECT_EQ(t, tStats{});
  EXPECT_EQ(list[0], Value::integer(5));
}

}  // namespace
}  // namespace kevo::transform
