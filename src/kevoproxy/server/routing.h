#pragma once
// Which upstream a request goes to, and the path it gets there.
//
// Clients keep their provider's path layout ("/v1/chat/completions" or
// "/chat/completions") while upstream URLs may or may not carry a version
// prefix; these functions reconcile the two. All but cfgUpstream are pure.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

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

// The parsed URL of a live upstream, or none when the name has no entry, its URL
// is empty, does not parse or has no host. Takes the settings lock only to copy.
std::optional<boost::urls::url> cfgUpstream(const std::string& name);

}  // namespace kevo::srv
