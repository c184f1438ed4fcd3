#include "kevoproxy/digest/search_list.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "kevoproxy/digest/lines.h"
#include "kevoproxy/digest/pattern.h"

namespace kevo::digest {
namespace {

// path:line:text. The path is the shortest one that is followed by ":digits:",
// so a matched text holding "12:30:45" or "a[1:2:3]" stays whole.
const RE2 kSearchLine("^(.*?\\S):(\\d+):(\\s?.*)$", byteOptions());
// ls -l: type, permissions, size, name.
const RE2 kLongListing(
    "^([-dlbcps])([rwxsStT-]{9})[+@.]?\\s+\\d+\\s+\\S+\\s+\\S+\\s+([\\d.,]+)\\s+\\S+\\s+\\S+\\s+"
    "\\S+\\s+(.+)$",
    byteOptions());
// Windows dir: "<DIR>" or size, name. The clock may read "10:00", "10:00AM" or "10:00 AM".
const RE2 kWindowsDir(
    "^\\d{1,2}[./]\\d{1,2}[./]\\d{4}\\s+\\d{1,2}:\\d{2} ?[AP]?M?\\s+(<DIR>|[\\d,.]+)\\s+(.+)$",
    byteOptions());
// Get-ChildItem: mode, seconds, length (optional), name.
const RE2 kChildItem(
    "^([dlarhswitc-]{5})\\s+\\d{1,2}[./]\\d{1,2}[./]\\d{4}[ T]+\\d{1,2}:\\d{2}(:\\d{2})?\\s+(\\d+)?"
    "\\s+(.+)$",
    byteOptions());

constexpr std::array<std::string_view, 11> kNoiseNames = {
    ".git",          "node_modules", "__pycache__", ".venv", "venv",  ".mypy_cache",
    ".pytest_cache", ".next",        "dist",        "build", "target"};

// The noise names as they appear in directory entries, paths and headers.
struct NoiseForms {
  std::string dir;          // name/
  std::string slashed;      // /name/
  std::string backslashed;  // name between two backslashes
  std::string spaced;       // " name" (an entry that ends with the name)
};
const std::array<NoiseForms, kNoiseNames.size()> kNoiseForms = [] {
  std::array<NoiseForms, kNoiseNames.size()> forms;
  for (size_t i = 0; i < kNoiseNames.size(); ++i) {
    const std::string n(kNoiseNames[i]);
    forms[i] = {n + "/", "/" + n + "/", "\\" + n + "\\", " " + n};
  }
  return forms;
}();

constexpr int kSearchMinLines = 5;
constexpr int kSearchPerFile = 30;
constexpr int kSearchTotal = 250;
constexpr int kListMinLines = 6;
constexpr int kListMaxEntries = 80;

constexpr std::string_view kTreeBranch = "├";
constexpr std::string_view kTreeLast = "└";

bool isBlank(std::string_view l) {
  return trimSpace(l).empty();
}

// Cheap first-byte tests that spare the listing patterns most lines that cannot match.
bool mayBeLongListing(std::string_view l) {
  return !l.empty() && std::string_view("-dlbcps").find(l.front()) != std::string_view::npos;
}
bool mayBeDated(std::string_view l) {
  return !l.empty() && l.front() >= '0' && l.front() <= '9';
}
bool mayBeChildItem(std::string_view l) {
  return l.size() > 5 && std::string_view("dlarhswitc-").find(l.front()) != std::string_view::npos;
}

struct Hit {
  std::string_view path, number, matched;
};

// The groups of a line that matches the search-line pattern. RE2 finds matches
// with its DFA, but its capture engines cost several times more on this pattern,
// so the groups are read off the way the pattern defines them: the path is the
// shortest prefix ending in a non-blank that is followed by ":digits:".
Hit searchGroups(std::string_view l) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = l.find(':', 1); i != std::string_view::npos; i = l.find(':', i + 1)) {
    if (blank(l[i - 1])) continue;
    size_t j = i + 1;
    while (j < l.size() && digit(l[j])) ++j;
    if (j > i + 1 && j < l.size() && l[j] == ':')
      return {l.substr(0, i), l.substr(i + 1, j - i - 1), l.substr(j + 1)};
  }
  return {};
}

bool isListingLine(std::string_view l) {
  return (mayBeLongListing(l) && RE2::PartialMatch(l, kLongListing)) ||
         (mayBeDated(l) && RE2::PartialMatch(l, kWindowsDir)) ||
         (mayBeChildItem(l) && RE2::PartialMatch(l, kChildItem));
}

// Byte position of the first tree branch character, or npos.
size_t treeBranchAt(std::string_view l) {
  const size_t a = l.find(kTreeBranch);
  const size_t b = l.find(kTreeLast);
  return a < b ? a : b;
}

// The name of a tree line from its branch character on: tree drawing and blanks
// trimmed from its left, blanks from its right.
std::string_view treeName(std::string_view rest) {
  static constexpr std::string_view kDrawing[] = {"─", "│", "├", "└", " ", "|"};
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view d : kDrawing)
      if (rest.starts_with(d)) {
        rest.remove_prefix(d.size());
        trimmed = true;
      }
  }
  return trimSpace(rest);
}

}  // namespace

std::string searchOut(std::string_view text) {
  // One pattern run per line: the matches are kept for the writing pass.
  std::vector<Hit> hits;
  size_t nonBlank = 0;
  forEachLine(text, [&](std::string_view l) {
    if (isBlank(l)) return;
    ++nonBlank;
    if (RE2::PartialMatch(l, kSearchLine)) hits.push_back(searchGroups(l));
  });
  if (nonBlank < kSearchMinLines || 2 * hits.size() < nonBlank) return std::string(text);

  std::string out;
  std::string_view current;
  int seen = 0, perFile = 0, moreFiles = 0, moreMatches = 0;
  for (const Hit& h : hits) {
    if (h.path != current) {  // a path is never empty
      current = h.path;
      if (seen >= kSearchTotal) {
        ++moreFiles;
        continue;
      }
      out.append(h.path);
      out += '\n';
      perFile = 0;
    }
    ++perFile;
    ++seen;
    if (perFile > kSearchPerFile || seen > kSearchTotal) {
      ++moreMatches;
      continue;
    }
    out += "  ";
    out.append(h.number);
    out += ": ";
    out.append(trimSpace(h.matched));
    out += '\n';
  }
  if (moreFiles > 0) out += "… +" + std::to_string(moreFiles) + " more files\n";
  if (moreMatches > 0) out += "… +" + std::to_string(moreMatches) + " more matches\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string octal(std::string_view p) {
  std::string out;
  for (size_t i = 0; i + 3 <= p.size() && i < 9; i += 3) {
    int d = 0;
    if (p[i] == 'r') d += 4;
    if (p[i + 1] == 'w') d += 2;
    if (p[i + 2] == 'x' || p[i + 2] == 's' || p[i + 2] == 't') d += 1;
    out += static_cast<char>('0' + d);
  }
  return out;
}

std::string compactEntry(std::string_view line) {
  re2::StringPiece a, b, c, d;
  if (mayBeLongListing(line) && RE2::PartialMatch(line, kLongListing, &a, &b, &c, &d)) {
    if (a == "d") return "d " + std::string(d) + "/";
    return octal(b) + " " + std::string(d) + " " + std::string(c);
  }
  if (mayBeDated(line) && RE2::PartialMatch(line, kWindowsDir, &a, &b)) {
    if (a == "<DIR>") return "d " + std::string(b) + "/";
    return "- " + std::string(b) + " " + std::string(a);
  }
  if (mayBeChildItem(line) && RE2::PartialMatch(line, kChildItem, &a, &b, &c, &d)) {
    if (a.starts_with("d")) return "d " + std::string(d) + "/";
    return "- " + std::string(d) + " " + std::string(c);
  }
  return {};
}

bool isNoiseTree(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t cut = name.find_first_of(" /");
  if (cut != std::string_view::npos && cut > 0) name = name.substr(0, cut);
  for (std::string_view n : kNoiseNames)
    if (name == n) return true;
  return false;
}

bool containsNoisePath(std::string_view header) {
  const std::string h = lowerASCII(header);
  for (const NoiseForms& f : kNoiseForms)
    if (h.find(f.slashed) != std::string::npos || h.find(f.backslashed) != std::string::npos)
      return true;
  return false;
}

bool isNoiseName(std::string_view entry) {
  for (const NoiseForms& f : kNoiseForms)
    if (entry.find(f.dir) != std::string_view::npos || entry.ends_with(f.spaced)) return true;
  return false;
}

std::string listOut(std::string_view text) {
  int nonBlank = 0;
  int listing = 0;
  int tree = 0;
  forEachLine(text, [&](std::string_view raw) {
    const std::string_view l = withoutLineEnd(raw);
    if (isBlank(l)) return;
    ++nonBlank;
    if (isListingLine(l))
      ++listing;
    else if (treeBranchAt(l) != std::string_view::npos)
      ++tree;
  });
  const bool qualifies =
      nonBlank >= kListMinLines && (10 * listing >= 6 * nonBlank || 10 * tree >= 4 * nonBlank);
  if (!qualifies) return std::string(text);

  std::string out;
  long skip = -1;  // tree depth (byte column) below which lines are dropped; 0 drops all
  int entries = 0;
  int moreEntries = 0;
  std::string omitted;  // the noise directory (with a final "/") whose listing is left out
  forEachLine(text, [&](std::string_view raw) {
    // With CRLF endings the CR would end up inside names and entries.
    const std::string_view l = withoutLineEnd(raw);
    const std::string_view t = trimSpace(l);
    if (t.empty()) return;
    if (const size_t d = treeBranchAt(l); d != std::string_view::npos) {
      if (skip >= 0 && static_cast<long>(d) > skip) return;
      skip = static_cast<long>(d);
      if (isNoiseTree(treeName(l.substr(d)))) return;
      out.append(l);
      out += '\n';
      skip = -1;
      omitted.clear();
      return;
    }
    // A directory header of a recursive listing: "dir:" as ls -R prints it, or "dir/:".
    if (t.ends_with(':') && compactEntry(l).empty()) {
      std::string dir(t.substr(0, t.size() - 1));
      while (!dir.empty() && dir.back() == '/') dir.pop_back();
      dir += '/';
      // Subdirectories of a directory already left out go with it.
      if (!omitted.empty() && dir.starts_with(omitted)) return;
      out.append(t);
      if (containsNoisePath(dir)) {
        out += " (noise dir omitted)\n";
        skip = 0;
        omitted = std::move(dir);
      } else {
        out += '\n';
        skip = -1;
        omitted.clear();
      }
      return;
    }
    if (skip == 0) return;
    const std::string e = compactEntry(l);
    if (e.empty() || isNoiseName(e)) return;
    if (++entries > kListMaxEntries) {
      ++moreEntries;
      return;
    }
    out += e;
    out += '\n';
  });
  if (moreEntries > 0) out += "… +" + std::to_string(moreEntries) + " more entries\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kevo::digest
