#pragma once
// Which upstream a request goes to, and the path it gets there.
//
// Clients keep their provider's path layout ("/v1/chat/completions" or
// "/chat/completions") while upstream URLs may or may not carry a version
// prefix; these pure functions reconcile the two.

#include <map>
#include <string>
#include <string_view>

namespace kevo::srv {

using UpstreamTable = std::map<std::string, std::string>;

struct Route {
  std::string name;  // upstream name; "default" when nothing else matched
  std::string rest;  // the client path left after the name was taken off
};

// Chooses the upstream for a request.
//  - upstreamHeader (X-KEVO-Upstream, empty when absent) naming an entry with a
//    non-empty URL wins; a path "/<name>" becomes "/", a path "/<name>/..." loses
//    its "/<name>", any other path is kept.
//  - Else a first path segment that names an entry (even one with an empty URL,
//    so the caller can answer "disabled") and is followed by "/" is taken off.
//  - Else "default" with the whole path.
// The table is the published live table; it is only read.
Route route(std::string_view upstreamHeader, std::string_view path, const UpstreamTable& table);

// Normalizes a client path for an upstream whose URL has path `base`: collapses
// doubled slashes, drops repeated "/v1/v1/" prefixes, adds "/v1" to bare OpenAI
// endpoints when the base is empty or "/", drops the client's "/v1" when the base
// carries its own prefix.
std::string mapClientPath(std::string_view base, std::string_view path);

// The path begins with "/models", "/chat/completions", "/completions" or "/embeddings".
bool isOpenAIEndpoint(std::string_view path);

// The full path sent upstream: mapClientPath, then the base prepended unless the
// client already addressed the full upstream path.
std::string upstreamPath(std::string_view base, std::string_view rest);

}  // namespace kevo::srv
