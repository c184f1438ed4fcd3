#pragma once
// The tuning values every request stage reads: one snapshot per request, taken
// from the live configuration (presets and caps already applied).

#include <cstdint>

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
  int64_t pruneBatchTokens = 8192;  // 0: no batching
  int64_t pruneRunKeepTokens = 0;   // 0: the current run stays whole
  int64_t bodyTimeoutSeconds = 60;  // a request body with no byte for this long: 408
  int64_t maxPendingBodies = 1024;  // connections reading unfinished bodies; beyond: 503
};

}  // namespace kevo
