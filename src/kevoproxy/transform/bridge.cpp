#include "kevoproxy/transform/bridge.h"

#include <utility>

#include <fmt/format.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/client_clearing.h"
#include "kevoproxy/transform/own_notice.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::transform {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// s, with the thinking left alone when the client set its own rule for it.
Settings withClientClearing(const json::Value& root, std::string_view kind, const Settings& s) {
  Settings out = s;
  if (kind == kAnthropic && clientKeepsThinking(root)) out.stripReasoning = false;
  return out;
}

}  // namespace

std::optional<std::string_view> bridgeKind(std::string_view method, std::string_view path) {
  if (method != "POST") return std::nullopt;
  path = path.substr(0, path.find('?'));
  if (endsWith(path, "/messages")) return kAnthropic;
  if (endsWith(path, "/responses")) return kResponses;
  return std::nullopt;
}

int64_t transformBridge(std::string_view method, std::string_view path, std::string_view kind,
                        std::string& body, const Settings& s, Conversation* conversation) {
  int64_t saved = 0;
  // The body only changes at the very end: any failure before forwards what came.
  guardedStage("bridge", [&] {
    if (body.empty()) return;
    const HistoryFormat* f = kind == kAnthropic   ? &anthropicFormat()
                             : kind == kResponses ? &responsesFormat()
                                                  : nullptr;
    if (!f) return;
    std::optional<json::Value> root = json::parse(body);
    if (!root || !root->isObject()) return;
    json::Value* list = root->find(f->list);
    if (!list || !list->isArray() || list->arr().empty()) return;

    const int64_t before = estTokens(list->arr());
    const size_t notices = kind == kAnthropic ? dropOwnNoticesAnthropic(list->arr())
                                              : dropOwnNoticesResponses(list->arr());
    const Settings settings = withClientClearing(*root, kind, s);
    Remembered memory;
    if (conversation) {
      const json::Value* model = root->find("model");
      conversation->begin(list->arr(), model ? model->strOr() : std::string_view(), memory);
    }
    const tStats t =
        walkHistory(list->arr(), *f, settings, archiveToStore, conversation ? &memory : nullptr);
    if (conversation) conversation->end(memory);
    if (!t.any() && notices == 0) return;
    const int64_t after = estTokens(list->arr());
    std::string out;
    json::writeCompact(*root, out, body.size());
    putBody(body, std::move(out));

    saved = before - after > 0 ? before - after : 0;
    counters().saved_est_tokens.fetch_add(saved, std::memory_order_relaxed);
    counters().zaft_filtered.fetch_add(t.Filtered, std::memory_order_relaxed);
    counters().redacted.fetch_add(t.Redacted, std::memory_order_relaxed);
    log::line(bridgeLogLine(method, path, kind, before, after, t));
  });
  return saved;
}

std::string bridgeLogLine(std::string_view method, std::string_view path, std::string_view kind,
                          int64_t before, int64_t after, const tStats& t) {
  const int64_t saved = before - after;
  return fmt::format(
      "{} {} ({}) est {}->{} (-{}) dedup={} err={} prune={} cot={} zaft={} redact={}", method, path,
      kind, before, after, saved > 0 ? saved : 0, t.Deduped, t.Purged, t.Pruned, t.Reasoning,
      t.Filtered, t.Redacted);
}

}  // namespace kevo::transform
