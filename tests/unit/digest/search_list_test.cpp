/*
 * Covers the digests for search results and directory listings. Both first judge whether the text
 * has the expected shape and return it untouched if it does not; only then do they regroup lines,
 * drop noise directories and apply caps. The small helpers that read one listing line or recognise
 * a noise name are checked through tables, because listOut's results rest on them. Listings come
 * in several dialects, Unix ls, tree, Windows dir and PowerShell, and all must end in the same
 * kind of short entry.
 */
#include "kevoproxy/digest/search_list.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace kevo::digest {
namespace {

using testing::countLines;
using testing::fixture;

TEST(SearchOut, ShapeTest) {
  // Every line here is a match, yet four lines are too few to be worth regrouping.
  const std::string four = "a:1:x\na:2:x\nb:3:x\nb:4:x\n";
  EXPECT_EQ(searchOut(four), four);
  // Two matches in five lines, 40 %, do not make a search result; the three of five below, 60 %,
  // do. Once the shape is accepted, the plain lines vanish without being counted.
  const std::string twoOfFive = "a:1:x\nplain\nb:3:x\nplain\nplain\n";
  EXPECT_EQ(searchOut(twoOfFive), twoOfFive);
  const std::string threeOfFive = "a:1:x\nplain\nb:3:x\nb:4:x\nplain\n";
  EXPECT_EQ(searchOut(threeOfFive), "a\n  1: x\nb\n  3: x\n  4: x");
}

TEST(SearchOut, GroupsByFileAndTrimsText) {
  EXPECT_EQ(searchOut("src/a.ts:12:function a() {\n"
                      "src/a.ts:40:\treturn a()\n"
                      "src/b.ts:7:// a is used\n"
                      "--\n"
                      "src/a.ts:41:  }\n"
                      "src/a.ts:42:}\n"),
            "src/a.ts\n  12: function a() {\n  40: return a()\n"
            "src/b.ts\n  7: // a is used\n"
            "src/a.ts\n  41: }\n  42: }");
}

TEST(SearchOut, Caps) {
  std::string one;
  for (int i = 1; i <= 40; ++i) one += "f.c:" + std::to_string(i) + ": hit\n";
  const std::string d = searchOut(one);
  // One heading, the 30 matches a file may show and the line counting the other 10.
  EXPECT_EQ(countLines(d), 1u + 30 + 1);
  EXPECT_TRUE(d.ends_with("\n  30: hit\n… +10 more matches"));

  // 250 matches over 250 files, then a file with three matches.
  std::string many;
  for (int i = 0; i < 250; ++i) many.append("f").append(std::to_string(i)).append(".c:1: hit\n");
  many += "late.c:1: a\nlate.c:2: b\nlate.c:3: c\n";
  // The 250 matches use up the total. The first line of late.c would open a new file and is
  // counted as one; its other two lines are counted as matches, so 1 + 2 accounts for all three.
  const std::string m = searchOut(many);
  EXPECT_EQ(m.find("late.c"), std::string::npos);
  EXPECT_TRUE(m.ends_with("\nf249.c\n  1: hit\n… +1 more files\n… +2 more matches"));
}

TEST(SearchOut, PathLineAndTextOfOddLines) {
  // The path ends at the first colon that is followed by digits and another colon. That keeps the
  // colon in "a:b" and the one after a drive letter inside the path, and leaves "2:3" in the text.
  // An empty text still gives "7: " with its blank.
  EXPECT_EQ(searchOut("a:b:12:x\n"          // a colon inside the path
                      "x :5:not a match\n"  // blank before the colon
                      "p q:7:\n"            // space inside the path, empty text
                      "p q:1:2:3\n"
                      "C:\\src\\m.c:9: int main\n"),
            "a:b\n  12: x\np q\n  7: \n  1: 2:3\nC:\\src\\m.c\n  9: int main");
}

TEST(SearchOut, RealGrep) {
  const std::string d = searchOut(fixture("grep_rn.txt"));
  EXPECT_TRUE(d.starts_with("json/__init__.py\n  75: >>> def encode_complex(obj):\n"));
  EXPECT_NE(d.find("\njson/encoder.py\n  6: from _json import"), std::string::npos);
  EXPECT_TRUE(d.ends_with("\n… +28 more matches"));  // 58 matches in encoder.py
}

TEST(CompactEntry, Table) {
  // Three entry shapes cover all dialects: "d name/" for directories, without a size; octal mode,
  // name and size for Unix files; and "- name size" where the listing has no Unix mode. Sizes keep
  // their separators as printed. An empty entry means that the line is no file or directory, as
  // with totals, volume lines and footers.
  struct Case {
    std::string_view line, entry;
  } cases[] = {
      {"-rw-r--r-- 1 root root 1234 Dec  1 10:00 README.md", "644 README.md 1234"},
      {"drwxr-xr-x 8 root root 4096 Dec  1 10:00 .", "d ./"},
      {"-rwxr-xr-x@ 1 me staff 512 Jan 2 2024 run.sh", "755 run.sh 512"},
      {"lrwxrwxrwx 1 root root 7 Dec  1 10:00 lib -> usr/lib", "777 lib -> usr/lib 7"},
      {"-rw-r--r-- 1 root root 1,234 Dec  1 10:00 my file.txt", "644 my file.txt 1,234"},
      {"12/01/2024  10:00    <DIR>          src", "d src/"},
      {"12/01/2024  10:00PM         1,234 a.txt", "- a.txt 1,234"},
      {"d----           1.12.2024    10:00                src", "d src/"},
      {"-a---           1.12.2024    10:00:30        1234 a.txt", "- a.txt 1234"},
      {"total 44", ""},
      {" Volume in drive C has no label.", ""},
      {"               2 File(s)          1,234 bytes", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(compactEntry(c.line), c.entry) << c.line;
}

TEST(Octal, Table) {
  EXPECT_EQ(octal("rwxr-xr-x"), "755");
  EXPECT_EQ(octal("rw-r--r--"), "644");
  // A lower-case s or t stands for a special bit with execute set, so it counts as x: rws is 4 + 2
  // + 1 = 7. The capital form in the next check means execute is off, so rwS is 6. The special
  // bits themselves are not shown.
  EXPECT_EQ(octal("rwsr-xr-t"), "755");
  EXPECT_EQ(octal("rwSr-Sr-T"), "644");
  EXPECT_EQ(octal("---------"), "000");
}

TEST(NoiseNames, Predicates) {
  // Looks at the start of a tree name: trailing slashes and text after a blank do not matter, but
  // case does, and a prefix such as in "mydist" rules the name out.
  for (std::string_view n : {"node_modules", "node_modules/", ".git", "dist extra", "target//"})
    EXPECT_TRUE(isNoiseTree(n)) << n;
  for (std::string_view n : {"src", "Node_Modules", "gitx", "/dist", "mydist"})
    EXPECT_FALSE(isNoiseTree(n)) << n;

  // For directory headers the noise name must be a whole path part with a separator after it, a
  // slash or a backslash. Unlike the other two predicates this one ignores case, as "Build" shows.
  for (std::string_view h : {"./a/node_modules/b/:", "C:\\x\\.venv\\lib\\:", "./Build/x/:"})
    EXPECT_TRUE(containsNoisePath(h)) << h;
  // "./node_modules:" is rejected because no separator follows the name, and "builds" because it
  // is another name.
  for (std::string_view h : {"./src/:", "./node_modules:", "./builds/x/:"})
    EXPECT_FALSE(containsNoisePath(h)) << h;

  // Works on finished entries. The name may end the entry or be followed by a slash, with no limit
  // on its left, so "rebuild/" counts through "build/". In "dist.txt" neither holds.
  for (std::string_view e :
       {"d node_modules/", "d rebuild/", "d mydist/", "644 dist", "- a/.git/x 1"})
    EXPECT_TRUE(isNoiseName(e)) << e;
  for (std::string_view e : {"d src/", "644 dist.txt 12", "644 README.md 1234", "d Dist/"})
    EXPECT_FALSE(isNoiseName(e)) << e;
}

TEST(ListOut, LongListing) {
  EXPECT_EQ(listOut(fixture("ls_la.txt")),
            "d ./\nd ../\n644 README.md 1234\nd docs/\n644 package.json 24\n755 run.sh 18\nd src/");
  // Five entries are too few and come back as they are; the six of the AM/PM listing further down
  // are digested.
  const std::string five =
      "-rw-r--r-- 1 u g 1 Dec  1 10:00 a\n-rw-r--r-- 1 u g 1 Dec  1 10:00 b\n"
      "-rw-r--r-- 1 u g 1 Dec  1 10:00 c\n-rw-r--r-- 1 u g 1 Dec  1 10:00 d\n"
      "-rw-r--r-- 1 u g 1 Dec  1 10:00 e\n";
  EXPECT_EQ(listOut(five), five);
  // Mostly prose: not a listing.
  const std::string prose = five + "one\ntwo\nthree\nfour\nfive\n";
  EXPECT_EQ(listOut(prose), prose);
}

TEST(ListOut, EntryCap) {
  std::string s;
  for (int i = 0; i < 100; ++i)
    s += "-rw-r--r-- 1 u g 10 Dec  1 10:00 f" + std::to_string(i) + "\n";
  const std::string d = listOut(s);
  // Entries f0 to f79 fill the cap of 80, and one more line counts the remaining 20.
  EXPECT_EQ(countLines(d), 81u);
  EXPECT_TRUE(d.ends_with("\n644 f79 10\n… +20 more entries"));
}

TEST(ListOut, TreeDropsNoiseSubtrees) {
  // The 100 packages alone would exceed the cap of 80. They lie deeper than node_modules and go
  // with it, and the result has no closing count, so noise must be removed before the cap is
  // applied and not be counted.
  std::string t = ".\n├── app\n│   ├── node_modules\n";
  for (int i = 0; i < 100; ++i) t += "│   │   ├── pkg" + std::to_string(i) + "\n";
  // main.js is back on the level of node_modules, which ends the omitted subtree. The root dot and
  // the summary line are no entries and go too.
  t += "│   └── main.js\n└── dist\n    └── bundle.js\n\n3 directories, 103 files\n";
  EXPECT_EQ(listOut(t), "├── app\n│   └── main.js");

  // Real tree output; its indentation holds no-break spaces, shown here as spaces.
  std::string real = listOut(fixture("tree.txt"));
  // A no-break space is two bytes in UTF-8 and each is replaced by one blank. Every pass removes
  // one, so the loop ends.
  for (size_t p; (p = real.find("\xC2\xA0")) != std::string::npos;) real.replace(p, 2, 1, ' ');
  EXPECT_EQ(real,
            "├── README.md\n├── docs\n│   └── guide.md\n├── package.json\n├── run.sh\n└── src\n"
            "    ├── mod1.py\n    ├── mod2.py\n    ├── mod3.py\n    ├── mod4.py\n    ├── mod5.py\n"
            "    ├── mod6.py\n    └── util\n        └── helpers.py");
}

TEST(ListOut, HeadersOfRecursiveListings) {
  const std::string s =
      "./app/:\n"
      "-rw-r--r-- 1 u g 5 Dec  1 10:00 index.js\n"
      "-rw-r--r-- 1 u g 6 Dec  1 10:00 util.js\n"
      "./app/node_modules/left-pad/:\n"
      "-rw-r--r-- 1 u g 7 Dec  1 10:00 index.js\n"
      "-rw-r--r-- 1 u g 8 Dec  1 10:00 package.json\n"
      "./app/node_modules/left-pad/lib/:\n"
      "-rw-r--r-- 1 u g 9 Dec  1 10:00 part.js\n"
      "./lib/:\n"
      "-rw-r--r-- 1 u g 9 Dec  1 10:00 core.js\n"
      "-rw-r--r-- 1 u g 1 Dec  1 10:00 a.js\n"
      "-rw-r--r-- 1 u g 2 Dec  1 10:00 b.js\n";
  // The header of the first noise directory stays as a note and its files go. The header of lib
  // below it lies in the same subtree and gets no second note. "./lib/:" is outside, so entries
  // are shown again from there.
  EXPECT_EQ(listOut(s),
            "./app/:\n644 index.js 5\n644 util.js 6\n"
            "./app/node_modules/left-pad/: (noise dir omitted)\n"
            "./lib/:\n644 core.js 9\n644 a.js 1\n644 b.js 2");
}

TEST(ListOut, WindowsDirAndChildItem) {
  const std::string dir =
      " Volume in drive C has no label.\n"
      " Volume Serial Number is 1234-ABCD\n\n"
      " Directory of C:\\proj\n\n"
      "12/01/2024  10:00    <DIR>          .\n"
      "12/01/2024  10:00    <DIR>          ..\n"
      "12/01/2024  10:00    <DIR>          node_modules\n"
      "12/01/2024  10:00    <DIR>          src\n"
      "12/01/2024  09:12             1,234 README.md\n"
      "12/01/2024  09:12               512 run.cmd\n"
      "12/01/2024  09:12            24,576 app.db\n"
      "12/01/2024  09:12               100 notes.txt\n"
      "               4 File(s)         26,422 bytes\n"
      "               4 Dir(s)  100,000,000 bytes free\n";
  // The volume lines, the "Directory of" line and the two totals are no entries. node_modules
  // disappears without a note here, because it is an entry and not a header.
  EXPECT_EQ(listOut(dir),
            "d ./\nd ../\nd src/\n- README.md 1,234\n- run.cmd 512\n- app.db 24,576\n"
            "- notes.txt 100");

  const std::string gci =
      "\n    Directory: C:\\proj\n\n"
      "Mode                 LastWriteTime         Length Name\n"
      "----                 -------------         ------ ----\n"
      "d----          01.12.2024    10:00                src\n"
      "d----          01.12.2024    10:00                .venv\n"
      "-a---          01.12.2024    10:00           1234 README.md\n"
      "-a---          01.12.2024    10:00            512 run.ps1\n"
      "-a---          01.12.2024    10:00             12 a.txt\n"
      "-a---          01.12.2024    10:00             13 b.txt\n";
  // The column titles and the dashes under them must not be read as entries, although the dashes
  // resemble a mode field. The .venv entry is dropped as noise.
  EXPECT_EQ(listOut(gci), "d src/\n- README.md 1234\n- run.ps1 512\n- a.txt 12\n- b.txt 13");
}

// Windows dir in the usual US form prints "10:00 AM", with a space before the marker.
TEST(FormerFaults, DirListingWithSpacedAmPm) {
  const std::string dir =
      "12/01/2024  10:00 AM    <DIR>          .\n"
      "12/01/2024  10:00 AM    <DIR>          ..\n"
      "12/01/2024  10:00 AM    <DIR>          src\n"
      "12/01/2024  09:12 PM             1,234 README.md\n"
      "12/01/2024  09:12 PM               512 run.cmd\n"
      "12/01/2024  09:12 PM               100 notes.txt\n";
  EXPECT_EQ(listOut(dir), "d ./\nd ../\nd src/\n- README.md 1,234\n- run.cmd 512\n- notes.txt 100");
  // With CRLF endings no carriage return ends up inside names.
  EXPECT_EQ(listOut(testing::withCRLF(dir)), listOut(dir));
}

// The path of a match is the shortest one followed by ":digits:", so matched text
// holding a clock time or a slice keeps its own colons.
TEST(FormerFaults, SearchLineWithColonsInTheText) {
  EXPECT_EQ(searchOut("log.txt:5:at 12:30:45 started\n"
                      "log.txt:9:at 12:31:02 stopped\n"
                      "src/s.py:3:    x = a[1:2:3]\n"
                      "src/s.py:4:    y = 1\n"
                      "src/s.py:8:    z = 2\n"),
            "log.txt\n  5: at 12:30:45 started\n  9: at 12:31:02 stopped\n"
            "src/s.py\n  3: x = a[1:2:3]\n  4: y = 1\n  8: z = 2");
}

// ls -R prints its directory headers as "dir:"; they keep their place and a noise
// directory's whole subtree is left out once.
TEST(FormerFaults, RecursiveLsHeaders) {
  // A noise directory shows up in two places: its entry in the parent's block is dropped silently,
  // and its own header becomes the note. These headers have no slash before the colon, a form
  // containsNoisePath rejects for "./node_modules:", so listOut has to recognise them in another
  // way.
  EXPECT_EQ(listOut(fixture("ls_laR.txt")),
            ".:\nd ./\nd ../\n644 README.md 1234\nd docs/\n644 package.json 24\n755 run.sh 18\n"
            "d src/\n"
            "./.git: (noise dir omitted)\n"
            "./__pycache__: (noise dir omitted)\n"
            "./build: (noise dir omitted)\n"
            "./docs:\nd ./\nd ../\n644 guide.md 2\n"
            "./node_modules: (noise dir omitted)\n"
            "./src:\nd ./\nd ../\n644 mod1.py 9\n644 mod2.py 9\n644 mod3.py 9\n644 mod4.py 9\n"
            "644 mod5.py 9\n644 mod6.py 9\nd util/\n"
            "./src/util:\nd ./\nd ../\n644 helpers.py 2");
}

}  // namespace
}  // namespace kevo::digest
