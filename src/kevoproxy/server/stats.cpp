/*
 * Gathers the live settings, the bypass switches, the counters and the rates into one Stats
 * record, and turns such a record into compact JSON. statsSnapshot copies the values out first, so
 * toJSON works from the record it is given and doesn't read the counters again. Token counters and
 * format names are looked up by the same index, so their orders must agree. jsonFloat supplies the
 * number text for the floating-point figures.
 */
#include "kevoproxy/server/stats.h"

#include <charconv>
#include <cmath>

#include "kevoproxy/config/bypass.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/reply/usage_meter.h"
#include "kevoproxy/util/counters.h"

namespace kevo::srv {

Stats statsSnapshot(bool running, std::string addr) {
  Stats s;
  // Without a live configuration the upstream table stays empty, and the JSON then shows an empty
  // object.
  if (auto cfg = liveConfig()) s.Upstreams = cfg->upstreams;
  // Set only for a non-empty list, so that toJSON writes null rather than an empty array when no
  // upstream is bypassed by name.
  if (auto names = liveBypassNames(); !names.empty()) s.BypassedUps = std::move(names);
  s.Running = running;
  s.Addr = std::move(addr);
  s.Bypass = globalBypass();
  const Counters& c = counters();
  s.Requests = c.requests.load();
  s.SavedEstTok = c.saved_est_tokens.load();
  s.Compressions = c.compressions.load();
  s.ZAFTFiltered = c.zaft_filtered.load();
  s.Redacted = c.redacted.load();
  s.CacheHits = c.cache_hits.load();
  s.TotalTokens = c.total_tokens.load();
  s.PromptTokens = c.prompt_tokens.load();
  s.CachedTokens = c.cached_tokens.load();
  s.TokensPerSec = reply::tokenRate();
  s.DecodeTps = reply::decodeRate(reply::kAllHosts);
  for (size_t f = 0; f < kTokenFormats; ++f) {
    const TokenCounters& t = c.tokens[f];
    s.Tokens[f] = {.Input = t.input.load(),
                   .Cached = t.cached.load(),
                   .CacheWrite = t.cache_write.load(),
                   .Output = t.output.load(),
                   .Reasoning = t.reasoning.load()};
  }
  s.CostSaved = c.estimated_cost_saved.load();
  return s;
}

std::string jsonFloat(double v) {
  // JSON has no NaN or infinity; the rates never produce them, but stay valid.
  if (!std::isfinite(v)) return "0";
  char buf[64];
  double a = std::fabs(v);
  // Plain decimals cover zero and magnitudes from 1e-6 up to, but not including, 1e21, so 0.000001
  // stays fixed while 1e21 becomes 1e+21. Testing the absolute value gives negative numbers the
  // same limits.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Two-digit exponents lose their leading zero: 1e-07 -> 1e-7.
    auto e = s.find('e');
    // The character after "e" is the sign, so e + 2 is the first exponent digit. In 1e-07 that is
    // the 0, which goes; in 1e+21 it is the 2, which stays.
    if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string toJSON(const Stats& s) {
  auto num = [](int64_t n) { return json::Value::integer(n); };
  json::Value ups = json::Value::object();
  for (const auto& [name, url] : s.Upstreams) ups.set(name, json::Value(url));
  // Keeps its default value when the record has no bypass list, which comes out as null.
  json::Value bypassed;
  if (s.BypassedUps) {
    json::Array names;
    for (const auto& n : *s.BypassedUps) names.emplace_back(n);
    bypassed = json::Value(std::move(names));
  }
  json::Object tokens;
  for (size_t f = 0; f < kTokenFormats; ++f) {
    const FormatTokens& t = s.Tokens[f];
    tokens.emplace_back(kTokenFormatNames[f], json::Value(json::Object{
                                                  {"input", num(t.Input)},
                                                  {"cached", num(t.Cached)},
                                                  {"cache_write", num(t.CacheWrite)},
                                                  {"output", num(t.Output)},
                                                  {"reasoning", num(t.Reasoning)},
                                              }));
  }
  // Written member by member: the record's keys keep field order, not key order.
  const std::pair<const char*, json::Value> fields[] = {
      {"running", json::Value(s.Running)},
      {"addr", json::Value(s.Addr)},
      {"bypass", json::Value(s.Bypass)},
      {"bypassed_ups", std::move(bypassed)},
      {"upstreams", std::move(ups)},
      {"requests", num(s.Requests)},
      {"saved_est_tokens", num(s.SavedEstTok)},
      {"compressions", num(s.Compressions)},
      {"zaft_filtered", num(s.ZAFTFiltered)},
      {"redacted", num(s.Redacted)},
      {"cache_hits", num(s.CacheHits)},
      {"total_tokens", num(s.TotalTokens)},
      {"prompt_tokens", num(s.PromptTokens)},
      {"cached_tokens", num(s.CachedTokens)},
      {"tokens_per_sec", json::Value::number(jsonFloat(s.TokensPerSec))},
      {"decode_tps", json::Value::number(jsonFloat(s.DecodeTps))},
      {"tokens", json::Value(std::move(tokens))},
      {"cost_saved", json::Value::number(jsonFloat(s.CostSaved))},
  };
  // The output holds just the brace before the first member, so the size test below puts commas
  // between members and none in front.
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out.push_back(',');
    json::writeString(key, out);
    out.push_back(':');
    json::writeCompact(value, out);
  }
  out.push_back('}');
  return out;
}

}  // namespace kevo::srv
