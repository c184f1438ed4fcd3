/*
 * Pins the exact text that gitStatus, gitLog and gitDiff produce, first on small inputs written to
 * hit one rule each, then on captured git output. The expected strings carry the limits: 50 log
 * entries, three context lines in a run and 400 diff lines, each followed by a count of what was
 * left out. A change to a limit or to a closing line has to be made here as well.
 */
#include "kevoproxy/digest/git.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace kevo::digest {
namespace {

using testing::countLines;
using testing::fixture;

TEST(GitStatus, LongFormat) {
  // File lines are read under the heading they follow, since the same label can give another code
  // in another section. Hints in brackets are dropped, and so is a file line whose label has no
  // code, such as "sparkled".
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"staged, unstaged, untracked",
       "On branch main\n"
       "Your branch is up to date with 'origin/main'.\n\n"
       "Changes to be committed:\n"
       "  (use \"git restore --staged <file>...\" to unstage)\n"
       "\tnew file:   a.txt\n\n"
       "Changes not staged for commit:\n"
       "  (use \"git add <file>...\" to update what will be committed)\n"
       "\tmodified:   b.py\n\n"
       "Untracked files:\n"
       "  (use \"git add <file>...\" to include in what will be committed)\n"
       "\tc.log\n\n"
       "no changes added to commit (use \"git add\" and/or \"git commit -a\")\n",
       "* main\nYour branch is up to date with 'origin/main'.\nA  a.txt\n M b.py\n?? c.log"},
      {"nothing to commit", "On branch dev\nnothing to commit, working tree clean\n",
       "* dev\nclean"},
      {"short format has no file entries", " M b.py\n?? c.log\n", "M b.py\n?? c.log\nclean"},
      {"rename, unknown label, unstaged deletion",
       "HEAD detached at 1a2b3c4\nChanges to be committed:\n"
       "\trenamed:    old.py -> new.py\n\tsparkled:   x.py\n"
       "Changes not staged for commit:\n\tdeleted:    gone.py\n\tmodified:   m.py\n",
       "* HEAD detached at 1a2b3c4\nR  old.py -> new.py\nD  gone.py\n M m.py"},
      {"conflicts",
       "No commits yet\nUnmerged paths:\n\tboth modified:   a.c\n\tadded by us:     b.c\n"
       "\tdeleted by them: c.c\nno changes added to commit\n",
       "* No commits yet\nUU a.c\nUA b.c\nDU c.c"},
  };
  for (const Case& c : cases) EXPECT_EQ(gitStatus(c.in), c.want) << c.name;
}

TEST(GitStatus, RealOutput) {
  // The blank in front of M belongs to the two-column code, so entries must not be trimmed on the
  // left. An untracked directory keeps its slash.
  EXPECT_EQ(gitStatus(fixture("git_status.txt")),
            "* main\n"
            "R  src/feature.py -> src/features.py\n"
            "A  src/new_mod.py\n"
            " M README.md\n"
            " M src/values.py\n"
            "?? notes.txt\n"
            "?? run.log\n"
            "?? tmp/");
}

TEST(StatusSymbol, Table) {
  // In these rows the section matters only for "modified": staged gives "M ", anything else, even
  // no section, gives " M". An unknown label gives an empty code, which gitStatus takes as the
  // sign to drop the line.
  struct Case {
    std::string_view line, section, code;
  } cases[] = {
      {"modified:   a", "staged", "M "},
      {"modified:   a", "unstaged", " M"},
      {"modified:   a", "", " M"},
      {"new file:   a", "unstaged", "A "},
      {"deleted:    a", "unstaged", "D "},
      {"renamed:    a -> b", "staged", "R "},
      {"copied:     a", "staged", "C "},
      {"typechange: a", "staged", "T "},
      {"both added:      a", "unmerged", "AA"},
      {"both deleted:    a", "unmerged", "DD"},
      {"both modified:   a", "unmerged", "UU"},
      {"added by us:     a", "unmerged", "UA"},
      {"added by them:   a", "unmerged", "AU"},
      {"deleted by us:   a", "unmerged", "UD"},
      {"deleted by them: a", "unmerged", "DU"},
      {"unknown:    a", "staged", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(statusSymbol(c.line, c.section), c.code) << c.line;
}

std::string commits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    // Room for 40 digits and the closing NUL. The number is padded with zeros on the left, so the
    // first seven digits are zeros for every commit and only the subjects tell the digest entries
    // apart.
    char hash[41];
    snprintf(hash, sizeof hash, "%040x", 0xabc000 + i);
    s += "commit " + std::string(hash) + "\nAuthor: A <a@x>\nDate:   Mon Jan 1 00:00:00 2024\n\n";
    // The body line follows the subject so that a digest taking more than the first text line
    // would show up.
    s += "    Subject " + std::to_string(i) + "\n\n    Body line\n\n";
  }
  return s;
}

TEST(GitLog, Cases) {
  const std::string digest = gitLog(commits(53));
  // 50 entries and the closing line that counts the other 3 of 53.
  EXPECT_EQ(countLines(digest), 51u);
  EXPECT_TRUE(digest.starts_with("0000000 Subject 0\n0000000 Subject 1\n"));
  EXPECT_TRUE(digest.ends_with("\n0000000 Subject 49\n… +3 more commits"));
  // Exactly 50 commits fit, so no closing line is added.
  EXPECT_EQ(gitLog(commits(50)).find("more commits"), std::string::npos);

  // No commit lines: everything is one entry with an empty hash and the first line.
  EXPECT_EQ(gitLog("1a2b3c4 First\n5d6e7f8 Second\n"), " 1a2b3c4 First");
  // Text ahead of the first commit line becomes an entry of its own. Seven digits are enough for a
  // commit line; the six in the next check are not, and that line does not serve as the subject
  // either.
  EXPECT_EQ(gitLog("warning: x\ncommit 1234567\n\n    One\n"), " warning: x\n1234567 One");
  EXPECT_EQ(gitLog("commit 123456\n\n    short hash is no commit line\n"),
            " short hash is no commit line");
}

TEST(GitLog, RealOutputWithMerge) {
  const std::string digest = gitLog(fixture("git_log.txt"));
  // 50 entries plus the closing line; with the 5 it counts, the capture holds 55 commits.
  EXPECT_EQ(countLines(digest), 51u);
  // git log prints a "Merge:" header with the parent hashes for a merge commit. The entry must
  // show the indented subject, not that header.
  EXPECT_TRUE(digest.starts_with("fb34119 Merge branch 'feature'\n60e2424 Docs update 12\n"));
  EXPECT_TRUE(digest.ends_with("\n… +5 more commits"));
}

TEST(GitDiff, ContextRunsAndCaps) {
  const std::string hunk =
      "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1,9 +1,9 @@\n"
      " c1\n c2\n c3\n c4\n c5\n-old\n+new\n c6\n c7\n c8";
  // A run of context keeps its first three lines: c1 to c3 stay, c4 and c5 go. The changed lines
  // end the run, so counting starts anew and c6 to c8 all stay. The index line is gone but not
  // counted.
  const std::string kept =
      "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,9 +1,9 @@\n c1\n c2\n c3\n-old\n+new\n"
      " c6\n c7\n c8\n";
  EXPECT_EQ(gitDiff(hunk), kept + "… +2 unchanged/overflow lines omitted (rerun for full diff)");
  // The final line feed leaves an empty last piece. It is the fourth line of the run after c6, c7
  // and c8, so the count rises from 2 to 3.
  EXPECT_EQ(gitDiff(hunk + "\n"),
            kept + "… +3 unchanged/overflow lines omitted (rerun for full diff)");

  // Metadata lines go without being counted.
  EXPECT_EQ(gitDiff("diff --git a/x b/y\nsimilarity index 90%\nrename from x\nrename to y\n"
                    "old mode 100644\nnew mode 100755\n"),
            "diff --git a/x b/y");

  std::string big = "diff --git a/f b/f\n";
  for (int i = 0; i < 500; ++i) big += "+line " + std::to_string(i) + "\n";
  const std::string capped = gitDiff(big);
  EXPECT_EQ(countLines(capped), 401u);
  EXPECT_TRUE(capped.ends_with(
      "\n+line 398\n… +102 unchanged/overflow lines omitted (rerun for full diff)"));
}

TEST(GitDiff, RealShowKeepsTheHeaderStretchStart) {
  // The text ahead of the first diff header counts as a context run too, so the limit of three
  // applies to it.
  const std::string digest = gitDiff(fixture("git_show.txt"));
  // commit, Author, Date survive; the blank line and the message after them do not.
  EXPECT_TRUE(digest.starts_with("commit 031c2e8"));
  EXPECT_EQ(digest.find("Rename values ten and sixty"), std::string::npos);
  EXPECT_EQ(digest.find("similarity index"), std::string::npos);
  EXPECT_NE(digest.find("+value = sixty"), std::string::npos);
}

// git log --pretty=fuller prints AuthorDate: and CommitDate: lines; they are no subjects.
TEST(FormerFaults, FullerLogDatesAreNoSubjects) {
  EXPECT_EQ(gitLog(fixture("git_log_fuller.txt")),
            "fb34119 Merge branch 'feature'\n"
            "60e2424 Docs update 12\n"
            "295c085 Docs update 11\n"
            "85f5fe3 Docs update 10\n"
            "3187c27 Docs update 9\n"
            "3989b81 Docs update 8");
}

}  // namespace
}  // namespace kevo::digest
