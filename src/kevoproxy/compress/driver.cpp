#include "kevoproxy/compress/driver.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "kevoproxy/config/config.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/fingerprint.h"
#include "kevoproxy/transform/memo.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"
#include "kevoproxy/util/text.h"

namespace kevo::compress {
namespace {

constexpr int64_t kDeferFactor = 4;
// A new summary must keep at least a third of a previous one this long (bytes) ...
constexpr size_t kShrinkGuardFrom = 1000;
// ... and a first summary of a span this large (tokens) at least a byte per 50 tokens.
constexpr int64_t kFirstGuardFrom = 10000;
constexpr int64_t kFirstGuardTokensPerByte = 50;

std::string_view roleOf(const json::Value& m) {
  const json::Value* r = m.find("role");
  return r ? r->strOr() : std::string_view{};
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const std::string& retryText() {
  static const std::string t = text::duration(kRetryDelay);
  return t;
}

}  // namespace

DriverDeps& driverDeps() {
  static DriverDeps* deps = new DriverDeps{
      .now = [] { return SysClock::now(); },
      .summarize = summarizeViaUpstream,
      .sessions = &sessions(),
  };
  return *deps;
}

std::string sessionStateText(const sessionState& st) {
  const auto ms = [](TimePoint t) {
    return json::Value::integer(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  return json::writeCompact(
      json::Value(json::Object{{"pendingHash", json::Value(st.pendingHash)},
                               {"pendingLen", json::Value::integer(st.pendingLen)},
                               {"pendingText", json::Value(st.pendingText)},
                               {"prefixHash", json::Value(st.prefixHash)},
                               {"retryAt", ms(st.retryAt)},
                               {"sumLen", json::Value::integer(st.sumLen)},
                               {"sumText", json::Value(st.sumText)},
                               {"v", json::Value::integer(1)}}));
}

bool readSessionState(std::string_view text, sessionState& st) {
  std::optional<json::Value> v = json::parse(text);
  if (!v || !v->isObject()) return false;
  const auto integer = [&](std::string_view k) -> std::optional<int64_t> {
    const json::Value* m = v->find(k);
    return m && m->isNumber() ? m->asInt() : std::nullopt;
  };
  const auto str = [&](std::string_view k) -> const std::string* {
    const json::Value* m = v->find(k);
    return m && m->isString() ? &m->str() : nullptr;
  };
  const auto version = integer("v"), sumLen = integer("sumLen"), pendingLen = integer("pendingLen"),
             retryAt = integer("retryAt");
  const std::string *sumText = str("sumText"), *prefixHash = str("prefixHash"),
                    *pendingText = str("pendingText"), *pendingHash = str("pendingHash");
  if (version != 1 || !sumLen || !pendingLen || !retryAt || !sumText || !prefixHash ||
      !pendingText || !pendingHash)
    return false;
  st.sumText = *sumText;
  st.sumLen = *sumLen;
  st.prefixHash = *prefixHash;
  st.retryAt = TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(*retryAt)));
  st.pendingText = *pendingText;
  st.pendingLen = *pendingLen;
  st.pendingHash = *pendingHash;
  return true;
}

int64_t spanEnd(const json::Array& messages, int64_t keepRecent) {
  const int64_t limit = static_cast<int64_t>(messages.size()) - keepRecent;
  for (int64_t i = static_cast<int64_t>(messages.size()) - 1; i >= 0; --i) {
    if (roleOf(messages[static_cast<size_t>(i)]) == "user") return i < limit ? i : limit;
  }
  return limit;
}

size_t firstNonSystem(const json::Array& messages, size_t end) {
  size_t i = 0;
  while (i < end && i < messages.size() && roleOf(messages[i]) == "system") ++i;
  return std::min(i, end);
}

int64_t estTokensRange(const json::Array& messages, size_t from, size_t to) {
  to = std::min(to, messages.size());
  if (from >= to) return 0;  // "[]"
  // "[" and "]", the elements, and a comma between each two.
  size_t n = 2 + (to - from - 1);
  for (size_t i = from; i < to; ++i) n += json::compactSize(messages[i], transform::memoStringSize);
  return static_cast<int64_t>(n / 4);
}

DueRule effectiveRule(const Settings& s, const transform::PromptCacheFigures& cache) {
  DueRule r{s.compressThreshold, s.compressEvery};
  // 128-bit: reported figures can be anything.
  // Any caching counts, not a share of the prompt: a cut the proxy just made
  // rewrites much of it, which says nothing about whether the provider caches.
  if (!cache.caching()) return r;
  r.threshold = kDeferFactor * s.compressThreshold;
  if (s.contextWindow > 0) {
    const double room = static_cast<double>(s.contextWindow - replyReserve(s.contextWindow));
    r.threshold = std::min(r.threshold, static_cast<int64_t>(room * 0.75 / 1.5));
  }
  if (r.threshold > s.compressThreshold) r.every = kDeferFactor * s.compressEvery;
  return r;
}

bool summaryAccepted(size_t len, int64_t sumLen, size_t prevLen, int64_t spanTokens) {
  if (len < kMinSummaryBytes) return false;
  if (sumLen > 0) return prevLen < kShrinkGuardFrom || 3 * len >= prevLen;
  return spanTokens < kFirstGuardFrom ||
         static_cast<int64_t>(len) >= spanTokens / kFirstGuardTokensPerByte;
}

json::Value summaryMsg(int64_t sumLen, std::string_view sumText) {
  std::string content = fmt::format(
      "[KEVO-proxy: earlier conversation ({} messages) compressed to summary]\n(File contents in "
      "this summary are described, not verbatim \u2014 re-read a file before writing or editing "
      "it.)\n\n",
      sumLen);
  content.append(sumText);
  return json::Value(
      json::Object{{"content", json::Value(std::move(content))}, {"role", "system"}});
}

std::vector<size_t> spanKeepers(const json::Array& messages, size_t from, size_t to) {
  to = std::min(to, messages.size());
  std::vector<bool> keep(to > from ? to - from : 0, false);
  // The last write turn: the file the agent just wrote must stay exact.
  for (size_t i = to; i-- > from;) {
    const json::Value& m = messages[i];
    if (roleOf(m) != "assistant" || !hasWriteCall(m)) continue;
    std::vector<std::string_view> ids;
    for (const json::Value& c : m.find("tool_calls")->arr()) {
      const json::Value* id = c.find("id");
      if (id && id->isString() && !id->str().empty()) ids.push_back(id->str());
    }
    keep[i - from] = true;
    for (size_t j = i + 1; j < to && roleOf(messages[j]) == "tool"; ++j) {
      const json::Value* id = messages[j].find("tool_call_id");
      if (!id || !id->isString() ||
          std::find(ids.begin(), ids.end(), std::string_view(id->str())) == ids.end())
        break;
      keep[j - from] = true;
    }
    break;
  }
  std::vector<size_t> out;
  for (size_t i = from; i < to; ++i) {
    const json::Value* content = messages[i].find("content");
    if (keep[i - from] || (content && content->isArray())) out.push_back(i);
  }
  return out;
}

json::Array applySummary(json::Array messages, int64_t sumLen, size_t start,
                         std::string_view sumText) {
  const size_t n = messages.size();
  const size_t N = static_cast<size_t>(std::max<int64_t>(sumLen, 0));
  size_t c = N;
  // Move the cut back to the assistant message whose results it would split ...
  while (c < n && c > start && roleOf(messages[c]) == "tool") {
    const std::string_view prev = roleOf(messages[c - 1]);
    if (prev != "assistant" && prev != "tool") break;
    --c;
  }
  // ... and drop results left without their assistant message.
  while (c < n && roleOf(messages[c]) == "tool") ++c;
  const size_t K = std::max(start, std::min(c, N));

  json::Array out;
  out.reserve(start + 1 + (n - std::min(c, n)));
  for (size_t i = 0; i < start && i < n; ++i) out.push_back(std::move(messages[i]));
  const size_t summaryAt = out.size();
  out.push_back(summaryMsg(sumLen, sumText));
  for (size_t i : spanKeepers(messages, start, K)) out.push_back(std::move(messages[i]));
  for (size_t i = c; i < n; ++i) out.push_back(std::move(messages[i]));

  // Some templates refuse a conversation without a user turn.
  const bool anyUser =
      std::any_of(out.begin(), out.end(), [](const json::Value& m) { return roleOf(m) == "user"; });
  if (!anyUser) out[summaryAt].set("role", "user");
  return out;
}

std::string summaryInput(const json::Array& messages, size_t start, size_t end, int64_t sumLen,
                         std::string_view sumText) {
  if (sumLen <= 0) return renderForSummary(messages, start, end);
  std::string out = "Existing summary of earlier messages:\n";
  out.append(sumText);
  out.append("\n\nMessages since then, to fold into an updated summary:\n");
  out.append(renderForSummary(messages, static_cast<size_t>(sumLen), end));
  return out;
}

namespace {

// What a summary call was made for.
struct Made {
  int64_t E = 0;           // the messages it covers
  int64_t T = 0;           // their estimated tokens
  std::string prefixHash;  // hashPrefix of those messages
  std::string fp;          // the session, for the log
  // The summary in force when the call was made (an off-path summary keeps it).
  std::string previousText;
  int64_t previousLen = 0;
  std::string previousHash;
};

boost::asio::awaitable<SummaryResult> summarizeGuarded(const DriverDeps& deps, SummaryCall call) {
  SummaryResult r;
  try {
    r = co_await deps.summarize(std::move(call));
  } catch (const std::exception& e) {
    r = SummaryResult::failed(e.what());
  } catch (...) {
    r = SummaryResult::failed("unknown failure");
  }
  co_return r;
}

// Takes a summarizer's answer into st (its lock held): the summary in force when
// accepted, else a retry time and a log line. True when accepted.
bool takeSummary(sessionState& st, SummaryResult r, Made& made, TimePoint now) {
  if (!r.error.empty()) {
    counters().summary_failures.fetch_add(1, std::memory_order_relaxed);
    log::printf(
        "[compress] session {}: FAILED, retry in {}, forwarding this request uncompressed: {}",
        made.fp, retryText(), r.error);
    st.retryAt = now + kRetryDelay;
    return false;
  }
  const size_t prev = st.sumText.size();
  if (!summaryAccepted(r.summary.size(), st.sumLen, prev, made.T)) {
    counters().summary_failures.fetch_add(1, std::memory_order_relaxed);
    log::printf(
        "[compress] session {}: rejected degenerate summary ({} chars for {} messages, previous {} "
        "chars), retry in {}",
        made.fp, r.summary.size(), made.E, prev, retryText());
    st.retryAt = now + kRetryDelay;
    return false;
  }
  st.retryAt = {};
  made.previousText = std::move(st.sumText);
  made.previousLen = st.sumLen;
  made.previousHash = std::move(st.prefixHash);
  st.prefixHash = std::move(made.prefixHash);
  st.sumText = std::move(r.summary);
  st.sumLen = made.E;
  log::printf("[compress] session {}: {} messages -> {}-char summary", made.fp, made.E,
              st.sumText.size());
  return true;
}

}  // namespace

boost::asio::awaitable<void> maybeCompress(transform::ChatDoc& doc, const CompressRequest& req,
                                           const Settings& s, const DriverDeps& deps) {
  json::Array& list = doc.messages();
  const int64_t E = spanEnd(list, s.keepRecent);
  if (E <= 0 || req.model.empty() || !req.upstream) co_return;
  const size_t end = static_cast<size_t>(E);

  const std::string fp = transform::fingerprint(list);
  const std::string key = sessionKey(fp, req.model, req.upstreamHost, req.upstreamBasePath);
  const std::shared_ptr<sessionState> st = deps.sessions->lookup(key);
  const size_t S = firstNonSystem(list, end);
  const int64_t T = estTokensRange(list, S, end);
  const DueRule rule = effectiveRule(s, req.promptCache);
  const bool offPath = req.promptCache.caching();

  SharedSessions* shared = deps.shared;
  bool summarizedHere = false;
  if (shared) {
    std::lock_guard look(st->mu);
    summarizedHere = st->sumLen > 0 || st->pendingLen > 0;
  }
  // What the other instances made of the session comes first (without an answer
  // this process's own state stands); a history too short for any summary yet
  // needs no trip to the store. The history only grows: one summarized anywhere
  // was this long already then.
  if (shared && (summarizedHere || T >= std::min(rule.threshold, s.compressThreshold))) {
    std::optional<std::optional<std::string>> loaded = co_await shared->load(key);
    if (loaded && *loaded) {
      std::lock_guard take(st->mu);
      readSessionState(**loaded, *st);
    }
  }
  // Tells the other instances what changed (the lock held).
  const auto publish = [&] {
    if (shared) shared->save(key, sessionStateText(*st));
  };
  std::unique_lock lock(st->mu);
  const int64_t nowUnix = unixSeconds(deps.now());
  st->lastUsed.store(nowUnix);
  if (deps.sessions->sweepDue(nowUnix)) deps.sessions->sweepSessions(nowUnix);

  if (st->sumLen > 0 &&
      (E < st->sumLen ||
       transform::hashPrefix(list, static_cast<size_t>(st->sumLen)) != st->prefixHash)) {
    log::printf("[compress] session {}: history before summary changed, resetting", fp);
    st->sumText.clear();
    st->sumLen = 0;
    st->prefixHash.clear();
    publish();
  }

  // Forwards the request with whatever summary the conversation has now.
  auto applyCurrent = [&] {
    if (st->sumLen <= 0) return;
    doc.summarized = st->sumLen;
    list = applySummary(std::move(list), st->sumLen, S, st->sumText);
  };

  // A summary made off the request path goes in when the history it stands for is
  // still there and the governor takes the cut.
  if (st->pendingLen > 0) {
    const auto len = static_cast<size_t>(st->pendingLen);
    if (E < st->pendingLen || transform::hashPrefix(list, len) != st->pendingHash) {
      log::printf("[compress] session {}: history changed, the summary made for it is dropped", fp);
      st->pendingLen = 0;
    } else {
      const int64_t summaryTokens = static_cast<int64_t>(st->pendingText.size() / 4);
      const transform::CutEstimate cut{
          .removed = estTokensRange(list, S, len) - summaryTokens,
          .rewritten = estTokensRange(list, len, list.size()) + summaryTokens};
      if (!req.governor || req.governor(cut)) {
        st->sumText = std::move(st->pendingText);
        st->sumLen = st->pendingLen;
        st->prefixHash = std::move(st->pendingHash);
        st->pendingLen = 0;
        counters().compressions.fetch_add(1, std::memory_order_relaxed);
        log::printf("[compress] session {}: {} messages -> {}-char summary (made earlier)", fp,
                    st->sumLen, st->sumText.size());
        publish();
        applyCurrent();
        doc.freshSummary = true;
        co_return;
      }
    }
  }

  const bool due =
      (st->sumLen == 0 && T >= rule.threshold) || (st->sumLen > 0 && E - st->sumLen >= rule.every);
  if (!due || deps.now() < st->retryAt || st->running || (offPath && st->pendingLen > 0)) {
    applyCurrent();
    co_return;
  }

  // One instance at a time summarizes a conversation: the others go on with the
  // summary they have and take the new one at a later request. The lock's lease
  // outlasts the summarizer call, so that a dead holder frees it.
  bool holdsShared = false;
  if (shared) {
    lock.unlock();
    const std::optional<bool> taken =
        co_await shared->lock(key, deps.summaryTimeout + std::chrono::seconds(5));
    lock.lock();
    holdsShared = taken.value_or(false);
    if ((taken && !*taken) || st->running) {
      if (holdsShared) shared->unlock(key);
      applyCurrent();
      co_return;
    }
  }

  SummaryCall call;
  call.text = summaryInput(list, S, end, st->sumLen, st->sumText);
  std::string_view targetHost = req.upstreamHost;
  if (req.summarizeTarget) {
    call.url = req.summarizeTarget->url;
    targetHost = req.summarizeTarget->host;
  } else {
    call.url = *req.upstream;
    call.url.target = req.path.empty() ? "/" : std::string(req.path);
  }
  call.model = std::string(req.summarizeModel.empty() ? req.model : req.summarizeModel);
  // Credentials go only to the host they were sent for.
  if (targetHost == req.upstreamHost) call.authorization = std::string(req.authorization);
  call.maxTokens = s.summaryMaxTokens;
  call.timeout = deps.summaryTimeout;
  log::printf("[compress] session {}: summarizing {} messages (~{} est tokens) with model {}{} ...",
              fp, E - st->sumLen, T, call.model, offPath ? " in the background" : "");

  st->running = true;
  Made made;
  made.E = E;
  made.T = T;
  made.prefixHash = transform::hashPrefix(list, end);
  made.fp = fp;
  if (offPath) {
    // No request waits for the summarizer while the provider caches: this one goes
    // on as it is.
    lock.unlock();
    auto task = [st, call = std::move(call), made = std::move(made), deps, key,
                 holdsShared]() mutable -> boost::asio::awaitable<void> {
      SummaryResult r = co_await summarizeGuarded(deps, std::move(call));
      std::lock_guard later(st->mu);
      st->running = false;
      if (takeSummary(*st, std::move(r), made, deps.now())) {
        // Made for a later request: the summary in force stays until then.
        st->pendingText = std::move(st->sumText);
        st->pendingLen = st->sumLen;
        st->pendingHash = std::move(st->prefixHash);
        st->sumText = std::move(made.previousText);
        st->sumLen = made.previousLen;
        st->prefixHash = std::move(made.previousHash);
      }
      if (deps.shared) deps.shared->save(key, sessionStateText(*st));
      if (holdsShared) deps.shared->unlock(key);
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    lock.lock();
    applyCurrent();
    co_return;
  }
  lock.unlock();
  SummaryResult r = co_await summarizeGuarded(deps, std::move(call));
  lock.lock();
  st->running = false;
  const bool accepted = takeSummary(*st, std::move(r), made, deps.now());
  if (shared) {
    std::string state = sessionStateText(*st);
    lock.unlock();
    co_await shared->saveWaiting(key, std::move(state));
    if (holdsShared) shared->unlock(key);
    lock.lock();
  }
  if (!accepted) {
    applyCurrent();
    co_return;
  }
  counters().compressions.fetch_add(1, std::memory_order_relaxed);
  applyCurrent();
  doc.freshSummary = true;
}

}  // namespace kevo::compress
