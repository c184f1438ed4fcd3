/*
 * Condenses git's text output line by line into much shorter strings. Each digest walks its input
 * once with forEachLine and carries a little state from line to line: the current section for
 * status, the commit being gathered for log, and the length of the context run for diff. Section
 * names set by gitStatus are what statusSymbol compares against, so the two must agree on their
 * spelling. The views held between lines point into the input text, and what is kept is copied
 * into the returned string.
 */
#include "kevoproxy/digest/git.h"

#include <re2/re2.h>

#include "kevoproxy/digest/lines.h"
#include "kevoproxy/digest/pattern.h"

namespace kevo::digest {
namespace {

// The end is not anchored, so text after the hash, such as ref decorations, does not prevent a
// match.
const RE2 kCommitLine("^commit ([0-9a-f]{7,40})", byteOptions());

constexpr size_t kHashChars = 7;
constexpr int kMaxCommits = 50;
constexpr int kMaxContextRun = 3;
constexpr int kMaxDiffLines = 400;

}  // namespace

// Without a colon, find gives npos and the whole line becomes the label. The returned view points
// at a string literal, so it does not depend on the life of the input.
std::string_view statusSymbol(std::string_view line, std::string_view section) {
  const size_t colon = line.find(':');
  const std::string_view label = trimSpace(line.substr(0, colon));
  struct Code {
    std::string_view label, code;
  };
  // Only "modified" depends on the section; the conflict pairs are as listed.
  static constexpr Code kCodes[] = {
      {"new file", "A "},      {"deleted", "D "},       {"renamed", "R "},
      {"copied", "C "},        {"typechange", "T "},    {"both added", "AA"},
      {"both deleted", "DD"},  {"both modified", "UU"}, {"added by us", "UA"},
      {"added by them", "AU"}, {"deleted by us", "UD"}, {"deleted by them", "DU"},
  };
  if (label == "modified") return section == "staged" ? "M " : " M";
  for (const Code& c : kCodes)
    if (label == c.label) return c.code;
  return {};
}

std::string gitStatus(std::string_view text) {
  // Two lists, each line ended by "\n": branch and information lines, then files.
  std::string head;
  std::string files;
  auto add = [](std::string& list, std::string_view a, std::string_view b = {}) {
    list.append(a);
    list.append(b);
    list += '\n';
  };
  std::string_view section;
  forEachLine(text, [&](std::string_view r) {
    const std::string_view t = trimSpace(r);
    if (t.empty()) return;
    if (t.starts_with("On branch ")) {
      add(head, "* ", t.substr(10));
    } else if (t.starts_with("HEAD detached") || t.starts_with("No commits yet")) {
      add(head, "* ", t);
    } else if (t.starts_with("Changes to be committed")) {
      section = "staged";
    } else if (t.starts_with("Changes not staged")) {
      section = "unstaged";
    } else if (t.starts_with("Untracked files")) {
      section = "untracked";
    } else if (t.starts_with("Unmerged paths")) {
      section = "unmerged";
    } else if (t.starts_with("(")) {
      // hints
    } else if (r.starts_with('\t') && section == "untracked") {
      // Tests the untrimmed line, since the leading tab is what marks a file entry. This branch
      // must precede the colon test: an untracked name holding ':' would otherwise be read as a
      // label and dropped.
      add(files, "?? ", t);
    } else if (r.find('\t') != std::string_view::npos && t.find(':') != std::string_view::npos) {
      // In the staged section, "modified:   a.cpp" gives code "M " and so the entry "M  a.cpp".
      const std::string_view code = statusSymbol(t, section);
      if (!code.empty()) {
        files.append(code);
        add(files, " ", trimSpace(t.substr(t.find(':') + 1)));
      }
    } else if (t.find("nothing to commit") == std::string_view::npos &&
               t.find("no changes added") == std::string_view::npos &&
               t.find("no changes ") == std::string_view::npos) {
      add(head, t);
    }
  });
  if (files.empty()) add(head, "clean");
  head += files;
  head.pop_back();  // the last "\n"; head holds at least "clean" or a file
  return head;
}

std::string gitLog(std::string_view text) {
  std::string out;
  std::string_view hash;
  std::string_view subject;
  int commits = 0;
  // Writes the commit gathered so far; it does nothing before the first one. Counting goes on past
  // the cap, so 53 commits give 50 lines and "… +3 more commits".
  auto flush = [&] {
    if (hash.empty() && subject.empty()) return;
    if (++commits > kMaxCommits) return;
    if (!out.empty()) out += '\n';
    out.append(hash);
    out += ' ';
    out.append(subject);
  };
  forEachLine(text, [&](std::string_view l) {
    re2::StringPiece h;
    if (l.starts_with("commit ") && RE2::PartialMatch(l, kCommitLine, &h)) {
      flush();
      hash = std::string_view(h).substr(0, kHashChars);
      subject = {};
      return;
    }
    // Header lines, the fuller format's dates included, are not the subject.
    for (std::string_view p :
         {"Author:", "AuthorDate:", "Commit:", "CommitDate:", "Merge:", "Date:", "commit"})
      if (l.starts_with(p)) return;
    // The first non-blank line after the headers wins, and body lines are ignored. The prefixes
    // above are tested on the untrimmed line, so an indented subject starting with "commit" is
    // kept.
    if (subject.empty()) subject = trimSpace(l);
  });
  flush();
  if (commits > kMaxCommits) {
    if (!out.empty()) out += '\n';
    out += "… +" + std::to_string(commits - kMaxCommits) + " more commits";
  }
  return out;
}

std::string gitDiff(std::string_view text) {
  std::string out;
  int run = 0;
  int written = 0;
  int omitted = 0;
  forEachLine(text, [&](std::string_view l) {
    for (std::string_view p :
         {"index ", "similarity index", "new file mode", "deleted file mode", "old mode",
          "new mode", "copy from", "copy to", "rename from ", "rename to "})
      if (l.starts_with(p)) return;
    bool change = false;
    for (std::string_view p : {"diff --git", "--- ", "+++ ", "@@", "+", "-", "\\"})
      if (l.starts_with(p)) {
        change = true;
        break;
      }
    if (change) {
      // Any change or header line starts a new context run: of five unchanged lines in a row,
      // three are kept and two counted as omitted.
      run = 0;
    } else if (++run > kMaxContextRun) {
      ++omitted;
      return;
    }
    // Context lines dropped above do not use up this budget. Once it is spent, each further line
    // that gets here is only counted.
    if (++written > kMaxDiffLines) {
      ++omitted;
      return;
    }
    out.append(l);
    out += '\n';
  });
  if (omitted > 0)
    out += "… +" + std::to_string(omitted) +
           " unchanged/overflow lines omitted (rerun for full diff)\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kevo::digest
