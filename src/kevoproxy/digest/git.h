#pragma once
// Digests of the long, human-oriented output of git status, git log and git diff/show.

#include <string>
#include <string_view>

namespace kevo::digest {

// Branch lines, then one "XY path" entry per changed file; "clean" when none.
std::string gitStatus(std::string_view text);

// Two-character code for one trimmed status line ("label: path") in the given
// section ("staged", "unstaged", "untracked", "unmerged" or empty); empty for an
// unknown label.
std::string_view statusSymbol(std::string_view line, std::string_view section);

// One "hash7 subject" line per commit, at most 50.
std::string gitLog(std::string_view text);

// The diff with at most three context lines per unchanged stretch and 400 lines.
std::string gitDiff(std::string_view text);

}  // namespace kevo::digest
