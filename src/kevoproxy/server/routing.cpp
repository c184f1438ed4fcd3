/*
 * Picks an upstream from the header or the first path segment, and builds the path sent to it.
 * upstreamPath passes the path through mapClientPath, which settles slashes and the "/v1" prefix
 * against the base, and then joins the two. The functions keep no state between calls.
 */
#include "kevoproxy/server/routing.h"

#include <array>

namespace kevo::srv {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

}  // namespace

Route route(std::string_view upstreamHeader, std::string_view path, const UpstreamTable& table) {
  if (!upstreamHeader.empty()) {
    auto it = table.find(std::string(upstreamHeader));
    if (it != table.end() && !it->second.empty()) {
      const std::string& name = it->first;
      const bool named = path.starts_with('/') && path.substr(1).starts_with(name);
      if (named && path.size() == name.size() + 1) return Route{name, "/"};
      // In range: named means the path holds "/" and the name, and the equal length returned
      // above. For the name "ab", "/abc" is kept whole.
      if (named && path[name.size() + 1] == '/')
        return Route{name, std::string(path.substr(name.size() + 1))};
      return Route{name, std::string(path)};
    }
  }
  std::string_view p = path;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (auto slash = p.find('/'); slash != std::string_view::npos) {
    auto it = table.find(std::string(p.substr(0, slash)));
    if (it != table.end()) return Route{it->first, std::string(p.substr(slash))};
  }
  return Route{"default", std::string(path)};
}

bool isOpenAIEndpoint(std::string_view path) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"/models", "/chat/completions",
                                                                "/completions", "/embeddings"};
  for (auto prefix : kPrefixes)
    if (startsWith(path, prefix)) return true;
  return false;
}

std::string mapClientPath(std::string_view base, std::string_view path) {
  // Collapsing every run of slashes equals replacing "//" until none is left.
  std::string p;
  p.reserve(path.size() + 3);
  for (char c : path)
    if (c != '/' || p.empty() || p.back() != '/') p.push_back(c);
  // One "/v1" stays: "/v1/v1/v1/models" gives drop 3, then 6, leaving "/v1/models".
  size_t drop = 0;
  while (std::string_view(p).substr(drop).starts_with("/v1/v1/")) drop += 3;
  p.erase(0, drop);

  const bool emptyBase = base.empty() || base == "/";
  const bool versioned = startsWith(p, "/v1/") || p == "/v1";
  if (emptyBase && !versioned) {
    if (!isOpenAIEndpoint(p)) return p;
    std::string versioned = "/v1";
    versioned.append(p);
    return versioned;
  }
  // With base "/api", "/v1/models" becomes "/models", and a bare "/v1" becomes empty, which
  // upstreamPath turns into "/api".
  if (!emptyBase && versioned) p.erase(0, 3);
  return p;
}

std::string upstreamPath(std::string_view base, std::string_view rest) {
  std::string p = mapClientPath(base, rest);
  std::string_view b = base;
  if (b.ends_with('/')) b.remove_suffix(1);
  // The match must end at a segment: with base "/api", "/api/x" is returned as it is, while
  // "/apix" becomes "/api/apix".
  if (!b.empty() && p.starts_with(b) && (p.size() == b.size() || p[b.size()] == '/')) return p;
  std::string out;
  out.reserve(b.size() + p.size());
  out.append(b).append(p);
  return out;
}

}  // namespace kevo::srv
