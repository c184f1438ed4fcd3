#pragma once
// The one history walk: masking, the stale end, the older part of a long run, batch
// cuts, the call tables, the per-output rule and reasoning, over any of the three
// wire formats (formats.h). Pure: the texts to archive go to the caller's sink, in
// the order the marker ids name them.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kevoproxy/config/settings.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/transform/formats.h"
#include "kevoproxy/transform/prompt_cache.h"
#include "kevoproxy/transform/prune.h"

namespace kevo::transform {

// Receives each text to archive as soon as the walk has decided on it, so a large
// conversation never holds all its pruned originals at once.
using ArchiveSink = std::function<void(std::string_view text)>;

// Prunes `list` in place and returns the tally. `cache` is what the upstream
// reported of its prompt cache: while it caches, pruning advances in whole batches
// so the prefix it caches stays the same from one request to the next.
tStats walkHistory(json::Array& list, const HistoryFormat& f, const Settings& s,
                   const PromptCacheFigures& cache, const ArchiveSink& archive);

// The first index of `list` that is no longer stale: entries before it may be
// pruned. A stale entry has more than keepRecent entries after it and does not come
// after the last user turn, except the part of the current run older than its newest
// pruneRunKeepTokens.
size_t staleEndOf(const json::Array& list, const HistoryFormat& f, const Settings& s);

// Writes every text to the archive (store::archivePut).
void archiveToStore(std::string_view text);

// The walk of each format with the archive as its sink.
tStats transformMessages(json::Array& messages, const Settings& s,
                         const PromptCacheFigures& cache = {});
tStats transformAnthropicMessages(json::Array& messages, const Settings& s,
                                  const PromptCacheFigures& cache = {});
tStats transformResponsesItems(json::Array& items, const Settings& s,
                               const PromptCacheFigures& cache = {});

}  // namespace kevo::transform
