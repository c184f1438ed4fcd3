/*
 * Builds the Prometheus page afresh for every scrape and answers a client with it. serveMetrics
 * settles the access check first, so a refused request never costs a page. metricsText then walks
 * the process-wide counters, the per-upstream metrics that relay and others update, and a few
 * values asked of the system on the spot. It writes one family at a time, header first and its
 * samples straight after, as the text format wants a family's lines together. Nothing here changes
 * a counter, so scrapes do not disturb each other.
 */
#include "kevoproxy/server/metrics_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "kevoproxy/config/live.h"
#include "kevoproxy/ledger/ledger.h"
#include "kevoproxy/server/access.h"
#include "kevoproxy/server/error_reply.h"
#include "kevoproxy/share/shared_store.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/prom_text.h"
#include "kevoproxy/util/refusal_log.h"
#include "kevoproxy/util/request_metrics.h"

namespace kevo::srv {
namespace {

// Indexed by the same status class as UpstreamMetrics::replies, so the order is part of the
// meaning: index 2 is "2xx" and index 0 takes what fits no class. A class added without a name
// here would leave a null pointer at the end.
constexpr std::array<const char*, kStatusClasses> kStatusClassNames = {"other", "1xx", "2xx",
                                                                       "3xx",   "4xx", "5xx"};

// statm counts in pages, not bytes, and resident is its second field, so size is read only to get
// past it. With 4096-byte pages, 2500 resident pages give 10,240,000 bytes. Where the file cannot
// be read the gauge shows 0.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// A file that does not exist yet reads as 0, the same as an empty one.
int64_t fileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Relaxed is enough: each number stands alone and no other data is reached through it.
int64_t load(const std::atomic<int64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

// One counter or gauge without labels.
void single(PromText& out, std::string_view name, std::string_view type, std::string_view help,
            int64_t value) {
  out.family(name, type, help);
  out.sample(name, {}, value);
}

// A token counter by format.
void tokensByFormat(PromText& out, std::string_view name, std::string_view help,
                    std::atomic<int64_t> TokenCounters::*field) {
  // The member pointer picks one counter out of each format's TokenCounters: with
  // &TokenCounters::input, the sample for format f is c.tokens[f].input. Formats still at zero are
  // written too, so their series exist before the first request.
  out.family(name, "counter", help);
  const Counters& c = counters();
  for (size_t f = 0; f < kTokenFormats; ++f)
    out.sample(name, {{"format", kTokenFormatNames[f]}}, load(c.tokens[f].*field));
}

// Every upstream seen so far, by name.
std::vector<std::pair<std::string_view, const UpstreamMetrics*>> upstreamsByName() {
  // Holds views and pointers into the metrics table, not copies: the entries must stay where they
  // are until the page is built.
  std::vector<std::pair<std::string_view, const UpstreamMetrics*>> out;
  requestMetrics().upstreams.forEach(
      [&](std::string_view name, const UpstreamMetrics& m) { out.emplace_back(name, &m); });
  // Pairs compare by name first, which keeps the page's order the same from scrape to scrape
  // whatever order forEach visits.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string metricsText() {
  const Counters& c = counters();
  RequestMetrics& rm = requestMetrics();
  // Taken once, so an upstream first seen while the page is being built is missing from every
  // family rather than from some.
  const auto ups = upstreamsByName();
  PromText out;

  out.family("kevo_requests_total", "counter",
             "Requests routed to an upstream, by request format.");
  for (const auto& [name, m] : ups)
    for (size_t f = 0; f < kRequestFormats; ++f)
      out.sample("kevo_requests_total", {{"upstream", name}, {"format", kRequestFormatNames[f]}},
                 load(m->requests[f]));
  out.family("kevo_replies_total", "counter",
             "Replies sent to clients for routed requests, by status class.");
  for (const auto& [name, m] : ups)
    for (size_t s = 0; s < kStatusClasses; ++s)
      out.sample("kevo_replies_total", {{"upstream", name}, {"status_class", kStatusClassNames[s]}},
                 load(m->replies[s]));
  // relay adds one when the open fails or when a later read of the reply fails, never both for one
  // call, since a failed open returns before any read.
  out.family("kevo_upstream_errors_total", "counter",
             "Upstream exchanges that failed: unreachable, or the reply cut off.");
  for (const auto& [name, m] : ups)
    out.sample("kevo_upstream_errors_total", {{"upstream", name}}, load(m->upstreamErrors));
  out.family("kevo_bypassed_requests_total", "counter",
             "Requests forwarded untouched because their upstream (or the proxy) is bypassed.");
  for (const auto& [name, m] : ups)
    out.sample("kevo_bypassed_requests_total", {{"upstream", name}}, load(m->bypassed));

  single(out, "kevo_response_cache_hits_total", "counter",
         "Requests answered from a stored reply of the response cache.", load(c.cache_stored_hits));
  single(out, "kevo_response_cache_misses_total", "counter",
         "Cacheable requests that found no stored reply and went upstream.", load(c.cache_misses));
  single(out, "kevo_response_cache_coalesced_total", "counter",
         "Cacheable requests that waited for an identical request in flight.",
         load(c.cache_coalesced));
  single(out, "kevo_summaries_made_total", "counter", "History summaries made by the summarizer.",
         load(c.compressions));
  single(out, "kevo_summaries_failed_total", "counter",
         "Summarizer calls that failed or returned a summary that was refused.",
         load(c.summary_failures));
  single(out, "kevo_stage_failures_total", "counter",
         "Request stages that failed and forwarded the request as received.",
         load(c.stage_failures));

  // Input already contains the cached and cache-write tokens, and output the reasoning tokens:
  // adding these families together would count tokens twice.
  tokensByFormat(out, "kevo_input_tokens_total",
                 "Prompt tokens the upstreams reported, cache reads and writes included.",
                 &TokenCounters::input);
  tokensByFormat(out, "kevo_cached_tokens_total",
                 "Prompt tokens the upstreams reported as read from their prompt cache.",
                 &TokenCounters::cached);
  tokensByFormat(out, "kevo_cache_write_tokens_total",
                 "Prompt tokens the upstreams reported as written to their prompt cache.",
                 &TokenCounters::cache_write);
  tokensByFormat(out, "kevo_output_tokens_total",
                 "Completion tokens the upstreams reported, reasoning included.",
                 &TokenCounters::output);
  tokensByFormat(out, "kevo_reasoning_tokens_total",
                 "Reasoning tokens the upstreams reported, where they report them.",
                 &TokenCounters::reasoning);
  single(out, "kevo_pruned_tokens_total", "counter",
         "Estimated prompt tokens removed from requests by pruning (bytes / 4).",
         load(c.saved_est_tokens));
  out.family("kevo_estimated_cost_saved_total", "counter",
             "Estimated cost saved against sending the original prompts, in the currency of the "
             "cost meter's prices.");
  // Written without single(), whose int64_t value would drop any fraction of the cost.
  out.sample("kevo_estimated_cost_saved_total", {},
             c.estimated_cost_saved.load(std::memory_order_relaxed));

  // relay observes this only when the open succeeded, so a failed open shows among the upstream
  // errors and not here. A reply cut off midway shows in both.
  out.family("kevo_upstream_first_byte_seconds", "histogram",
             "Time from sending a request upstream to its reply's head arriving.");
  for (const auto& [name, m] : ups)
    out.histogram("kevo_upstream_first_byte_seconds", {{"upstream", name}}, m->firstByte.counts());
  out.family("kevo_request_duration_seconds", "histogram",
             "Whole requests, from their header read to their reply's end.");
  for (const auto& [name, m] : ups)
    out.histogram("kevo_request_duration_seconds", {{"upstream", name}}, m->duration.counts());
  // The two directions need not have equal counts: relay records the request side before it opens
  // the upstream, and the reply side at the first write of a reply that no filter holds whole.
  out.family("kevo_proxy_overhead_seconds", "histogram",
             "The proxy's own added time: request read to upstream write (direction "
             "\"request\"), upstream bytes to their client write (direction \"reply\").");
  out.histogram("kevo_proxy_overhead_seconds", {{"direction", "request"}},
                rm.beforeUpstream.counts());
  out.histogram("kevo_proxy_overhead_seconds", {{"direction", "reply"}}, rm.beforeClient.counts());
  out.family("kevo_rewrite_duration_seconds", "histogram",
             "The request rewrite stage by format (chat: a history summary made on the way "
             "included).");
  for (size_t f = 0; f < kTokenFormats; ++f)
    out.histogram("kevo_rewrite_duration_seconds", {{"format", kTokenFormatNames[f]}},
                  rm.rewrite[f].counts());

  single(out, "kevo_open_client_connections", "gauge", "Client connections open now.",
         load(c.open_client_connections));
  single(out, "kevo_open_upstream_connections", "gauge",
         "Upstream connections the outbound client holds now, idle pooled ones included.",
         load(c.open_upstream_connections));
  single(out, "kevo_live_streams", "gauge", "Event-stream replies being relayed now.",
         load(c.live_streams));
  single(out, "kevo_ledger_conversations", "gauge", "Conversations in the ledger now.",
         static_cast<int64_t>(ledger::ledger().size()));
  single(out, "kevo_shared_store_up", "gauge",
         "1 while the shared store answers; 0 when it is down or none is configured.",
         share::sharedStoreUp() ? 1 : 0);
  single(out, "kevo_shared_store_fallbacks_total", "counter",
         "Requests that used this instance's own state because the shared store failed.",
         share::sharedFallbacks());
  for (const auto& [name, value] : share::groupCounters()) {
    // The names come from the shared store's list at run time. A counter "hits" becomes
    // "kevo_group_hits_total", while "tokens_saved" stays "kevo_group_tokens_saved".
    const std::string family = "kevo_group_" + name + (name.ends_with("saved") ? "" : "_total");
    out.family(family, "counter",
               "Summed over every instance that shares the store (this one included).");
    out.sample(family, {}, value);
  }
  single(out, "kevo_resident_memory_bytes", "gauge", "Resident memory of the process.",
         residentBytes());
  single(out, "kevo_archive_bytes", "gauge", "Size of the archive of pruned originals.",
         fileBytes(store::ArchivePath()));
  return out.text();
}

// Returns whether the connection may serve another request, on both paths.
asio::awaitable<bool> serveMetrics(Conn& c, RequestParser& p) {
  const std::string token = AuthToken();
  const auto& req = p.get();
  if (!token.empty() && !authorized(req, token)) {
    logRefused("metrics", c.peerIP, "401, the token is missing or does not match");
    // Kept in a local because writeSimple takes the body as a view, which must stay valid until
    // the write has finished.
    const ErrorReply e = unauthorizedReply();
    const bool keep = co_await writeSimple(c, p, e.status, "application/json", e.body);
    // The reply goes out before the request's body is drained. Leftover body bytes would otherwise
    // be taken for the next request; when keep is false the connection closes anyway, so the drain
    // is skipped.
    co_return keep&& co_await discardBody(c, p);
  }
  // The page is a temporary that lives until the awaited write completes, so the view passed on
  // stays valid.
  const bool keep = co_await writeSimple(c, p, 200, kPromContentType, metricsText());
  co_return keep&& co_await discardBody(c, p);
}

}  // namespace kevo::srv
