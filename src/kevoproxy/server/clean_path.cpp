/*
 * Splits a path at its slashes, resolves dot segments on a stack of views into the input, and
 * joins what is left.
 */
#include "kevoproxy/server/clean_path.h"

#include <vector>

namespace kevo::srv {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped: "/../a//./b/../c/" becomes "/a/c/".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto s : segs) {
    out += '/';
    out.append(s);
  }
  if (out.empty()) return "/";
  // A trailing slash names a directory-like resource: keep it.
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace kevo::srv
