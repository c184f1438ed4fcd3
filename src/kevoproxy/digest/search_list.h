#pragma once
// Digests of text-search results and directory listings.

#include <string>
#include <string_view>

namespace kevo::digest {

// path:line:text matches grouped under their file, capped per file and in all.
std::string searchOut(std::string_view text);

// ls -l, Windows dir, Get-ChildItem and tree listings as compact entries, with
// the well-known bulky directories left out.
std::string listOut(std::string_view text);

// The compact entry of one listing line ("d name/", "644 name size",
// "- name size"), or empty when the line is no listing line.
std::string compactEntry(std::string_view line);

// "rwxr-xr-x" -> "755".
std::string octal(std::string_view permissions);

// True when the name part of a tree line names a noise directory.
bool isNoiseTree(std::string_view name);

// True when a directory header passes through a noise directory.
bool containsNoisePath(std::string_view header);

// True when a compact entry names a noise directory.
bool isNoiseName(std::string_view entry);

}  // namespace kevo::digest
