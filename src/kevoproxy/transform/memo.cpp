#include "kevoproxy/transform/memo.h"

#include <vector>

#include "kevoproxy/json/write.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/util/memo_cache.h"

namespace kevo::transform {
namespace {

using RedactResult = std::optional<std::string>;

// A decision as remembered: archive texts equal to the output itself are not kept
// twice (none stands for the output's own text).
struct StoredDecision {
  std::optional<std::string> text;
  tStats tally;
  std::vector<std::optional<std::string>> archive;
};

util::MemoCache<RedactResult>& redactMemo() {
  static util::MemoCache<RedactResult> m(kRedactMemoBytes);
  return m;
}

util::MemoCache<size_t>& sizeMemo() {
  static util::MemoCache<size_t> m(kSizeMemoBytes);
  return m;
}

util::MemoCache<StoredDecision>& outputMemo() {
  static util::MemoCache<StoredDecision> m(kOutputMemoBytes);
  return m;
}

// Everything pruneOutput reads besides the text: the settings it uses and the case's
// flags. The call key only counts where the digest rule reads it.
util::Hash128 outputKey(const OutputCase& c, const Settings& s) {
  const bool useKey = s.filterToolOutput && c.key.has_value();
  const char flags[] = {static_cast<char>(s.filterToolOutput), static_cast<char>(s.pruneArchive),
                        static_cast<char>(c.errorFlag), static_cast<char>(c.leaveMarked),
                        static_cast<char>(useKey)};
  return util::hash128({"output", std::string_view(flags, sizeof flags),
                        util::IntPart(s.maxToolChars).view(), util::IntPart(s.headTail).view(),
                        useKey ? *c.key : std::string_view(), c.text});
}

// What the decision costs once stored (archive texts equal to the output are
// not kept).
size_t storedBytes(const OutputDecision& d, std::string_view output) {
  size_t n = sizeof(StoredDecision) + (d.text ? d.text->size() : 0);
  for (const std::string& a : d.archive)
    n += sizeof(std::optional<std::string>) + (a == output ? 0 : a.size());
  return n;
}

}  // namespace

void setMemoEnabled(bool on) {
  util::setMemoEnabled(on);
}

bool memoEnabled() {
  return util::memoEnabled();
}

void clearMemo() {
  store::clearArchiveMemo();
  redactMemo().clear();
  sizeMemo().clear();
  outputMemo().clear();
}

size_t memoBytes() {
  return redactMemo().bytes() + sizeMemo().bytes() + outputMemo().bytes() +
         store::archiveMemoBytes();
}

std::optional<std::string> memoRedact(std::string_view text,
                                      std::optional<std::string> (*compute)(std::string_view)) {
  if (text.size() < kMemoMinBytes || !memoEnabled()) return compute(text);
  const util::Hash128 key = util::hash128({"redact", text});
  if (auto hit = redactMemo().get(key)) return *hit;
  RedactResult r = compute(text);
  const size_t bytes = sizeof r + (r ? r->size() : 0);
  if (redactMemo().keeps(bytes)) redactMemo().put(key, r, bytes);
  return r;
}

size_t memoStringSize(std::string_view s) {
  if (!memoEnabled()) return json::compactStringSize(s);
  const util::Hash128 key = util::hash128({"size", s});
  if (auto hit = sizeMemo().get(key)) return *hit;
  const size_t n = json::compactStringSize(s);
  sizeMemo().put(key, n, sizeof n);
  return n;
}

size_t pruneOutputSavingMemo(const OutputCase& c, const Settings& s) {
  auto saving = [&](const std::optional<std::string>& text) -> size_t {
    return text && text->size() < c.text.size() ? c.text.size() - text->size() : 0;
  };
  if (!c.duplicate && c.text.size() >= kMemoMinBytes && memoEnabled())
    if (auto hit = outputMemo().get(outputKey(c, s))) return saving(hit->text);
  return saving(pruneOutputMemo(c, s).text);
}

OutputDecision pruneOutputMemo(const OutputCase& c, const Settings& s) {
  // A duplicate's decision is the fixed marker: nothing to remember.
  if (c.duplicate || c.text.size() < kMemoMinBytes || !memoEnabled()) return pruneOutput(c, s);
  const util::Hash128 key = outputKey(c, s);
  if (auto hit = outputMemo().get(key)) {
    OutputDecision d;
    d.text = hit->text;
    d.tally = hit->tally;
    d.archive.reserve(hit->archive.size());
    for (const auto& a : hit->archive) d.archive.emplace_back(a ? std::string_view(*a) : c.text);
    return d;
  }
  OutputDecision d = pruneOutput(c, s);
  // A decision too large to remember (a cut of a huge output) is not copied.
  const size_t bytes = storedBytes(d, c.text);
  if (!outputMemo().keeps(bytes)) return d;
  StoredDecision stored{d.text, d.tally, {}};
  for (const std::string& a : d.archive) {
    if (a == c.text) {
      stored.archive.emplace_back();
    } else {
      stored.archive.emplace_back(a);
    }
  }
  outputMemo().put(key, std::move(stored), bytes);
  return d;
}

}  // namespace kevo::transform
