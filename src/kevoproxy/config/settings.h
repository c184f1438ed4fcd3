#pragma once
// The tuning values every request stage reads: one snapshot per request, taken
// from the live configuration (presets and caps already applied).

#include <cstdint>
#include <string>
#include <vector>

namespace kevo {

struct Settings {
  int64_t compressThreshold = 50000;
  int64_t compressEvery = 5;
  int64_t summaryMaxTokens = 4000;
  int64_t keepRecent = 6;
  int64_t maxToolChars = 6000;
  int64_t headTail = 1500;
  bool stripReasoning = true;
  bool filterToolOutput = true;
  bool slimTools = true;
  bool slimDescriptions = true;
  bool redactSecrets = true;
  bool promptCacheKey = true;
  bool pruneArchive = true;
  bool terse = false;
  bool effortRouting = false;
  bool responseCache = false;
  bool toolFilter = false;
  int64_t maxOutputTokens = 0;
  int64_t contextWindow = 0;
  bool insecureTLS = false;
  int64_t pruneBatchTokens = 1024;             // the least a cut under caching removes; 0: no floor
  int64_t pruneRunKeepTokens = 4000;           // 0: the current run stays whole
  int64_t clearKeepTokens = 20000;             // newest tool outputs never cleared, in tokens
  int64_t clearKeepCalls = 8;                  // and at least this many newest outputs
  std::vector<std::string> clearExcludeTools;  // tools whose outputs are never cleared
  int64_t cutMarginPercent = 800;              // a cut must pay back this share of its cost
  int64_t cutMinRequests = 10;                 // no cut under caching before; least n assumed
  int64_t ledgerMaxMB = 64;                    // the conversation ledger's memory
  int64_t promptCacheTtlSeconds = 300;         // idle this long: the provider's cache is cold
  int64_t bodyTimeoutSeconds = 60;             // a request body with no byte for this long: 408
  int64_t maxPendingBodies = 1024;             // connections reading unfinished bodies; beyond: 503
};

}  // namespace kevo
