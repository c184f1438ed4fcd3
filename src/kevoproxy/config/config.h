#pragma once
// The configuration record, its file (config.json) and where it lives.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kevo {

// One field per key of config.json, in file order. Optional fields distinguish
// "absent" from any value; Apply gives absent ones their defaults.
struct Config {
  std::string host;
  int64_t port = 0;
  std::map<std::string, std::string> upstreams;
  std::optional<bool> notify;
  std::optional<int64_t> compressThreshold;
  std::optional<int64_t> compressEvery;
  std::optional<int64_t> summaryMaxTokens;
  std::string fidelity;
  std::optional<bool> stripReasoning;
  std::optional<bool> filterToolOutput;
  std::optional<int64_t> contextWindow;
  std::optional<bool> insecureTLS;
  std::optional<bool> terse;
  std::optional<bool> effortRouting;
  std::optional<int64_t> keepRecent;
  std::optional<int64_t> maxToolChars;
  std::optional<int64_t> headTail;
  std::optional<bool> slimTools;
  std::optional<bool> slimDescriptions;
  std::optional<bool> redactSecrets;
  std::string summarizeUpstream;
  std::string summarizeModel;
  std::vector<std::string> bypassedUps;
  std::optional<bool> promptCacheKey;
  std::optional<int64_t> maxOutputTokens;
  std::optional<bool> responseCache;
  std::optional<bool> toolFilter;
  std::string authToken;
  std::optional<bool> pruneArchive;
  // Estimated tokens a cut must remove while the provider caches prompts; 0: any.
  std::optional<int64_t> pruneBatchTokens;
  // Estimated tokens of the agent's current run kept whole; older parts of the run
  // are pruned too (chat completions and Responses). 0 keeps the whole run.
  std::optional<int64_t> pruneRunKeepTokens;
  // Seconds a request body may go without a byte before it is answered 408.
  std::optional<int64_t> bodyTimeoutSeconds;
  // Connections that may read unfinished request bodies at once; more get 503.
  std::optional<int64_t> maxPendingBodies;
  // Old tool outputs are cleared (a stub naming the archive id) beyond the newest
  // clearKeepTokens estimated tokens of outputs and the newest clearKeepCalls
  // outputs; a negative clearKeepTokens turns clearing off.
  std::optional<int64_t> clearKeepTokens;
  std::optional<int64_t> clearKeepCalls;
  std::vector<std::string> clearExcludeTools;
  // The cost governor: the margin (percent) a cut's saving must exceed its cost by,
  // and the requests a conversation makes before the first cut under caching.
  std::optional<int64_t> cutMarginPercent;
  std::optional<int64_t> cutMinRequests;
  // Seconds after which an idle conversation's cached prompt counts as expired; 0:
  // never.
  std::optional<int64_t> promptCacheTtlSeconds;
  // Prices per upstream name, relative or per million tokens:
  // "read=0.1 write=1.25 uncached=1.0" (any part absent keeps its default).
  std::map<std::string, std::string> upstreamPrices;
  // The conversation ledger's memory bound in MiB.
  std::optional<int64_t> ledgerMaxMB;
  // Several instances as one: redis://[:password@]host:port/db; empty keeps every
  // state in process. Read at start-up.
  std::string sharedStore;
  // The time limit of one call to the shared store, in milliseconds.
  std::optional<int64_t> sharedStoreTimeoutMs;

  // The notify value, on when absent.
  bool NotifyOn() const { return notify.value_or(true); }

  bool operator==(const Config&) const = default;
};

inline constexpr const char* kDefaultUpstreamURL = "http://127.0.0.1:8888";

Config DefaultConfig();
// Directory of the running executable; "." when it cannot be determined.
std::string ExeDir();
// The configuration file of fileLocations() (config/paths.h).
std::string ConfigPath();

// Reads ConfigPath() over the defaults; records (and logs) a load error when the
// file exists but does not decode. Never throws.
Config Load();
// Decodes config bytes over `into`; returns the decoder's error text, empty on success.
std::string decodeConfig(std::string_view bytes, Config& into);
// The standing load error; empty when none.
std::optional<std::string> LoadErr();
void setLoadErr(std::optional<std::string> message);

void normalize(Config& c);
// Serialized file bytes: two-space indentation, table order, no trailing newline.
std::string encodeConfig(const Config& c);
// Writes path + ".tmp" (0600) then renames it over path. Returns the error text, empty on success.
std::string SaveConfig(const std::string& path, const Config& c);
// Why the listener cannot listen on c.host and c.port, naming the key: a port
// outside 1-65535, an empty host, a host the system resolver does not know, or
// an address that is not this machine's. Empty when fine. Resolves the host
// (a network call for a name that is not an address).
std::string ValidateListen(const Config& c);
// The first offending upstream's message, empty when all are fine.
std::string ValidateUpstreams(const Config& c);

// Tokens reserved for a reply out of a context window.
int64_t replyReserve(int64_t contextWindow);

// The listen address: "host:port", or "[host]:port" when the host contains a colon.
std::string ListenAddr(std::string_view host, int64_t port);

// The URL with any password replaced by "xxxxx" (the user name stays), for messages
// and logs. A URL that does not parse is returned unchanged, except that a
// "scheme://user:pass@" prefix is still masked.
std::string redactedURL(std::string_view url);

}  // namespace kevo
