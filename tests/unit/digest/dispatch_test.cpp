/*
 * Follows a tool output through filterToolOutput: escape sequences are stripped, the tool name and
 * command pick a digest, and neverWorse decides whether that digest replaces the output or the raw
 * text comes back. Many expectations call the digest functions themselves, so they pin the routing
 * and the acceptance rule here, not the wording of a digest. The building blocks under the
 * dispatcher are also tried on their own with small inputs. The last tests feed the same captured
 * output with LF and CRLF endings and demand equal results.
 */
#include "kevoproxy/digest/dispatch.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "kevoproxy/digest/build_test.h"
#include "kevoproxy/digest/git.h"
#include "kevoproxy/digest/search_list.h"

namespace kevo::digest {
namespace {

using testing::fixture;
using testing::withCRLF;

// Kept apart from the text that follows it, because a hex escape takes in every hex digit after
// it: "\x1bb" in one literal would be read as the single value 1bb, too large for a char.
const std::string kEsc = "\x1b";

// An install log of exactly `size` bytes whose install digest is one short line.
std::string installLog(size_t size) {
  const std::string tail = "\nadded 1 package in 1s";
  std::string s = "npm http fetch GET 200 https://registry.npmjs.org/x ";
  // The size must be at least 74, the 52 bytes of the opening text plus the 22 of the tail. Below
  // that the unsigned subtraction wraps and append throws. For 400 it adds 326 filler bytes.
  s.append(size - s.size() - tail.size(), 'x');
  return s + tail;
}

TEST(NeverWorse, AcceptsOnlyDigestsThatSaveEnough) {
  // Two limits apply together: at least 200 bytes saved, and a digest of at most 85 % of the
  // output. For 1000 bytes the first one decides, since 85 % would still allow 850. For 2000 bytes
  // the second one does, since 1701 saves 299 but is over 1700. In the last row an unsigned 300 -
  // 400 would wrap to a huge saving, so the lengths have to be compared with care.
  struct Case {
    size_t output, digest;
    bool accepted;
  } cases[] = {
      {1000, 800, true},                     // saves exactly 200
      {1000, 801, false},                    // saves 199
      {2000, 1700, true},                    // exactly 85 %
      {2000, 1701, false},                   // over 85 %
      {400, 200, true},    {400, 0, false},  // an empty digest is refused
      {300, 400, false},                     // longer than the output
  };
  for (const Case& c : cases) {
    // Different letters let the returned text show which of the two arguments was chosen.
    const std::string o(c.output, 'o');
    const std::string d(c.digest, 'd');
    EXPECT_EQ(neverWorse(o, d), c.accepted ? d : o) << c.output << " -> " << c.digest;
  }
  const std::string same(1000, 's');
  EXPECT_EQ(neverWorse(same, same), same);
}

TEST(FilterToolOutput, SizeFloorAndMarker) {
  const std::string at400 = installLog(400);
  ASSERT_EQ(at400.size(), 400u);
  EXPECT_EQ(filterToolOutput("bash", "npm install x", at400), "added 1 package in 1s");
  // One byte below the floor of 400. The digest would save 378 of the 399 bytes and pass the
  // acceptance rule, so only the size floor can explain the unchanged result.
  const std::string at399 = installLog(399);
  EXPECT_EQ(filterToolOutput("bash", "npm install x", at399), at399);

  // With the 14-byte marker the log has 2014 bytes, far above the floor. The marker lands inside
  // the filler run, not at the start, so it has to be found anywhere in the text.
  std::string marked = installLog(2000);
  marked.insert(100, "[KEVO: pruned]");
  EXPECT_EQ(filterToolOutput("bash", "npm install x", marked), marked);
}

// Each row is routed to the digest named in it; the result is that digest under
// the acceptance rule, computed on the escape-stripped output.
TEST(FilterToolOutput, DispatchRows) {
  using Digest = std::string (*)(std::string_view);
  // The 400 blanks take the log over the size floor and leave room for the 200 bytes a digest has
  // to save.
  const std::string jest =
      "PASS src/a.test.js\n  ok one (3 ms)\n  ok two (1 ms)\nFAIL src/b.test.js\n"
      "  ● b › adds\n    expect(received).toBe(expected)\n    Expected: 3\n    Received: 4\n" +
      std::string(400, ' ') + "\n      at Object.<anonymous> (src/b.test.js:4:17)\n" +
      "Tests:       1 failed, 2 passed, 3 total\nTime:        0.5 s\n";
  const std::string goLog = [] {
    std::string s;
    // Twenty passing tests are the bulk that can go; the failing one after them carries the
    // message worth keeping.
    for (int i = 0; i < 20; ++i)
      s += "=== RUN   TestA" + std::to_string(i) + "\n--- PASS: TestA (0.00s)\n";
    return s + "--- FAIL: TestB (0.00s)\n    b_test.go:12: boom\nFAIL\nexit status 1\n";
  }();
  const std::string dockerLog = [] {
    std::string s = "#5 [2/4] RUN make\n";
    for (int i = 0; i < 20; ++i)
      s += "#5 0." + std::to_string(i) + " compiling unit " + std::to_string(i) + "\n";
    return s +
           "#5 ERROR: process \"make\" did not complete\n#7 naming to docker.io/x:latest done\n";
  }();
  // The commands vary on purpose: git status stands behind a cd, DOCKER BUILD is in capitals, and
  // grep_search and list_tools have an empty command, so there the tool name alone has to choose
  // the digest.
  struct Case {
    std::string tool, command, output;
    Digest digest;
  } cases[] = {
      {"bash", "cd app && git status", fixture("git_status.txt"), gitStatus},
      {"bash", "git log -n 60", fixture("git_log.txt"), gitLog},
      {"bash", "git show HEAD", fixture("git_diff_u10.txt"), gitDiff},
      {"bash", "git diff --color=always", fixture("git_diff_color.txt"), gitDiff},
      {"bash", "python3 -m pytest tests", fixture("pytest_fail.txt"), pytestOut},
      {"bash", "npx vitest run", jest, jestOut},
      {"bash", "go test ./...", goLog, goTestOut},
      {"bash", "npm i left-pad", fixture("npm_install_verbose.txt"), npmInstallOut},
      {"bash", "DOCKER BUILD -t x .", dockerLog, dockerBuildOut},
      {"bash", "rg -n encode", fixture("grep_rn.txt"), searchOut},
      {"grep_search", "", fixture("grep_rn.txt"), searchOut},
      {"bash", "ls -la", fixture("ls_la.txt"), listOut},
      {"list_tools", "", fixture("ls_la.txt"), listOut},
      {"bash", "tree", fixture("tree.txt"), listOut},
      {"bash", "make", fixture("make_gxx_error.txt"), buildNoise},
      {"bash", "cargo build", fixture("cargo_error.txt"), buildNoise},
      {"bash", "npm view express versions --json", fixture("npm_versions.json"), compactJSON},
  };
  for (const Case& c : cases) {
    // The digest is computed on the stripped text, but neverWorse below measures it against the
    // raw output. Removed escape bytes therefore count towards the saving, and a refused digest
    // gives back the raw text with its colours.
    const std::string want = c.digest(stripANSI(c.output));
    ASSERT_NE(want, stripANSI(c.output)) << c.command;  // the row has something to do
    EXPECT_EQ(filterToolOutput(c.tool, c.command, c.output), neverWorse(c.output, want))
        << c.tool << " / " << c.command;
    // Needed besides the equality above, which would also hold if neverWorse refused the digest
    // and both sides fell back to the raw output.
    EXPECT_NE(filterToolOutput(c.tool, c.command, c.output), c.output)
        << c.tool << " / " << c.command;
  }
}

TEST(FilterToolOutput, CommandsThatMatchNoRow) {
  // "npm i" without a trailing space is no install; "go tests" and "mongo test" are no go test.
  const std::string goLog = [] {
    std::string s;
    for (int i = 0; i < 30; ++i)
      s += "=== RUN   TestA\n--- PASS: TestA (0.00s)\nwarning: unused " + std::to_string(i) + "\n";
    return s;
  }();
  // A command that matches no row is not left alone: its output goes through buildNoise, under the
  // same acceptance rule.
  EXPECT_EQ(filterToolOutput("bash", "npm i", fixture("npm_install_verbose.txt")),
            neverWorse(fixture("npm_install_verbose.txt"),
                       buildNoise(fixture("npm_install_verbose.txt"))));
  // The first two hold "go test" as a plain substring, so a bare search would send them to
  // goTestOut; the match has to respect word limits on both sides.
  for (std::string cmd : {"go tests", "mongo test", "gotest"})
    EXPECT_EQ(filterToolOutput("bash", cmd, goLog), neverWorse(goLog, buildNoise(goLog))) << cmd;
  // Shows that the two digests differ on this log. If they agreed, the checks in the loop could
  // not tell one route from the other.
  EXPECT_NE(filterToolOutput("bash", "go test", goLog),
            filterToolOutput("bash", "go tests", goLog));
}

TEST(FilterToolOutput, EmptyCommandOfUnknownToolComesBackAsReceived) {
  const std::string coloured = fixture("grep_color.txt");
  // Even the colouring stays, unlike in the next test, where a command is given.
  EXPECT_EQ(filterToolOutput("bash", "", coloured), coloured);
}

TEST(FilterToolOutput, ColouringAloneCanBeRemoved) {
  // Output no digest shortens, but a fifth of it is escape sequences.
  std::string out;
  for (int i = 0; i < 20; ++i)
    out += kEsc + "[1;31m" + "error line number " + std::to_string(i) + kEsc + "[0m\n";
  const std::string plain = stripANSI(out);
  // Guards the input against the 200-byte limit. Each line carries 7 + 4 = 11 escape bytes, 220
  // over 20 lines. The plain text is 410 of 630 bytes, about 65 %, so the other limit is met too.
  ASSERT_GE(out.size() - plain.size(), 200u);
  EXPECT_EQ(filterToolOutput("bash", "cat log", out), plain);
}

TEST(StripANSI, RemovesControlSequencesAndOSC) {
  // A control sequence runs from ESC [ to its final byte, and an OSC from ESC ] to either BEL or
  // ESC backslash; the title and hyperlink rows use one end each. Whatever lacks its end stays
  // byte for byte, so cut output loses no text.
  struct Case {
    std::string in, want;
  } cases[] = {
      {kEsc + "[31mred" + kEsc + "[0m", "red"},
      {kEsc + "[?25lhidden" + kEsc + "[?25h", "hidden"},
      {kEsc + "]0;title\x07text", "text"},
      {kEsc + "]8;;http://x" + kEsc + "\\link" + kEsc + "]8;;" + kEsc + "\\", "link"},
      {"a" + kEsc + "b", "a" + kEsc + "b"},  // a lone ESC stays
      {"a" + kEsc + "]unterminated", "a" + kEsc + "]unterminated"},
      {"plain ünïcode", "plain ünïcode"},
      // adjacent escapes of both kinds, and a lone ESC between two of them
      {kEsc + "[31m" + kEsc + "]0;t\x07" + kEsc + "[0mX", "X"},
      {kEsc + "[31m" + kEsc + kEsc + "[0mX", kEsc + "X"},
      {kEsc + "[1;2", kEsc + "[1;2"},  // cut short before its final byte
  };
  for (const Case& c : cases) EXPECT_EQ(stripANSI(c.in), c.want) << c.in;
  EXPECT_EQ(stripANSI(fixture("grep_color.txt")).find(kEsc), std::string::npos);
}

TEST(CommandFromKey, Cases) {
  using namespace std::string_literals;
  // The key is the tool name, a NUL and the arguments as JSON. The s suffix is needed because a
  // string built from a plain literal would stop at the NUL. A field counts only if it holds a
  // string: the array in command is passed over for cmd, and the number in cmd for script.
  // Arguments that are no JSON object give an empty command.
  struct Case {
    std::string key, tool, command;
  } cases[] = {
      {"bash", "bash", ""},
      {"bash\0{\"command\":\"git status\"}"s, "bash", "git status"},
      {"bash\0{\"command\":[\"ls\",\"-la\"],\"cmd\":\"ls -la\"}"s, "bash", "ls -la"},
      {"run\0{\"cmd\":1,\"script\":\"make\"}"s, "run", "make"},
      {"run\0{\"other\":\"x\"}"s, "run", ""},
      {"run\0[\"ls\"]"s, "run", ""},
      {"run\0not json"s, "run", ""},
      {"run\0"s, "run", ""},
  };
  for (const Case& c : cases) {
    const auto [tool, command] = commandFromKey(c.key);
    EXPECT_EQ(tool, c.tool);
    EXPECT_EQ(command, c.command) << c.key.substr(c.tool.size() + 1);
  }
}

TEST(ContainsAny, Cases) {
  // One hit in the list is enough. The comparison heeds case, so a caller that wants to ignore it
  // must fold the text first, and an empty list matches nothing.
  EXPECT_TRUE(containsAny("git status", {"log", "status"}));
  EXPECT_FALSE(containsAny("git status", {"Status"}));
  EXPECT_FALSE(containsAny("git status", {}));
}

TEST(KeepLines, TrimsDropsEmptyAndKeepsOrder) {
  auto startsWithK = [](std::string_view l) { return l.starts_with("k"); };
  // Lines are trimmed before the predicate sees them; otherwise "  k1  " would fail a test for a
  // leading k. The kept lines are joined without a final line feed.
  EXPECT_EQ(keepLines("  k1  \nx\n\n\tk2\n   \n", startsWithK), "k1\nk2");
  EXPECT_EQ(keepLines("x\ny\n", startsWithK), "");
  // A progress line redrawn in place keeps its final state.
  EXPECT_EQ(keepLines("10%\r50%\r100% done\n", [](std::string_view) { return true; }), "100% done");
}

TEST(CompactJSON, Cases) {
  auto array = [](int n) {
    std::string s = "[\n";
    for (int i = 0; i < n; ++i)
      s += "  {\"i\": " + std::to_string(i) + "}" + (i + 1 < n ? ",\n" : "\n");
    return s + "]";
  };
  // Counts elements before and after compaction alike, because the searched text ends at the
  // colon, ahead of the blank that only the input has.
  auto elements = [](const std::string& s) {
    size_t n = 0;
    for (size_t p = s.find("{\"i\":"); p != std::string::npos; p = s.find("{\"i\":", p + 1)) ++n;
    return n;
  };
  // One element over the limit of 100 cuts the array to its first 60 and last 20. The marker
  // stands for numbers 60 to 80, which is 21, and 60 + 21 + 20 = 101.
  const std::string cut = compactJSON(array(101));
  EXPECT_EQ(elements(cut), 80u);
  EXPECT_NE(cut.find("{\"i\":59},\"… +21 more elements (omitted by KEVO)\",{\"i\":81}"),
            std::string::npos);
  // Exactly 100 elements are still kept whole, but the text is put on one line.
  const std::string hundred = compactJSON(array(100));
  EXPECT_EQ(elements(hundred), 100u);
  EXPECT_EQ(hundred.find("more elements"), std::string::npos);
  EXPECT_EQ(hundred.find('\n'), std::string::npos);

  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\n  \"b\": 1.50,\n  \"a\": \"<&>\"\n}\n", R"({"a":"\u003c\u0026\u003e","b":1.50})"},
      {"{\"b\": 1, \"a\": 2}", "{\"b\": 1, \"a\": 2}"},      // one line: left alone
      {"[\n1,\n2\n]\nnpm notice trailing text\n", "[1,2]"},  // text after the value goes
      {"{\n  \"a\": [1, 2,\n", "{\n  \"a\": [1, 2,\n"},      // broken JSON: unchanged
      {"not json\n{}", "not json\n{}"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(compactJSON(c.in), c.want) << c.in;
  // Nested arrays are never cut.
  const std::string nested = "{\"list\": " + array(150) + "\n}";
  EXPECT_EQ(elements(compactJSON(nested)), 150u);
}

// Faults of the line handling and the dispatch that were mended; each case failed before.
TEST(FormerFaults, WindowsLineEndingsKeepTheirLines) {
  auto all = [](std::string_view) { return true; };
  // A carriage return is both half of a line ending and a redraw mark. The trailing one has to go
  // first: taking the text after the last CR of "a\r" would give an empty line, which is then
  // dropped.
  EXPECT_EQ(keepLines("a\r\nb\r\n", all), "a\nb");
  EXPECT_EQ(keepLines("a\r\nlast\r", all), "a\nlast");
  EXPECT_EQ(keepLines("10%\r50%\r100% done\r\nnext\r\n", all), "100% done\nnext");

  // The digests see a CRLF output as they see the same output with LF endings.
  struct Case {
    std::string command, fixture;
  } cases[] = {
      {"python3 -m pytest", "pytest_fail.txt"},
      {"npm install left-pad", "npm_install_verbose.txt"},
      {"make", "make_gxx_error.txt"},
      {"cargo build", "cargo_error.txt"},
  };
  for (const Case& c : cases) {
    const std::string lf = fixture(c.fixture);
    const std::string crlf = withCRLF(lf);
    // The LF result is the reference. The CRLF text is one byte longer per line, so a digest
    // accepted for the LF text saves even more here and cannot be refused.
    const std::string want = filterToolOutput("bash", c.command, lf);
    ASSERT_NE(want, lf) << c.fixture;
    EXPECT_EQ(filterToolOutput("bash", c.command, crlf), want) << c.fixture;
  }
}

TEST(FormerFaults, JSONEndingInLineFeedIsCompacted) {
  const std::string view = fixture("npm_view.json");
  // Pins the fixture itself: without the closing line feed the calls below would no longer cover
  // the case.
  ASSERT_TRUE(view.ends_with("}\n"));
  const std::string want = compactJSON(view);
  // An underscore sorts before lower-case letters in ASCII, so with sorted keys this one comes
  // first.
  ASSERT_TRUE(want.starts_with("{\"_contentLength\":"));
  EXPECT_EQ(filterToolOutput("bash", "npm view left-pad --json", view), want);
  EXPECT_EQ(filterToolOutput("bash", "npm view left-pad --json", view + "\n\n"), want);
  EXPECT_EQ(filterToolOutput("bash", "npm view left-pad --json", withCRLF(view)), want);
}

}  // namespace
}  // namespace kevo::digest
