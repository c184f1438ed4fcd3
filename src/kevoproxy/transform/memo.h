#pragma once
// Per-text results of the request stages remembered across requests: an agent
// resends its whole history on every turn, and masking a text or deciding the fate
// of a tool output gives the same result for the same input and settings. With the
// memo, a request costs in proportion to what is new in it.
//
// 64 MiB in all (masking 16, text sizes 4, tool outputs 42, and the archive's 2 for
// its ids), least recently used out. Results
// are the same with the memo on or off, byte for byte; off is for tests and
// benchmarks.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kevoproxy/config/settings.h"
#include "kevoproxy/transform/prune.h"
#include "kevoproxy/util/hash128.h"

namespace kevo::transform {

inline constexpr size_t kRedactMemoBytes = size_t{16} << 20;
inline constexpr size_t kSizeMemoBytes = size_t{4} << 20;
inline constexpr size_t kOutputMemoBytes = size_t{42} << 20;
// Shorter texts are computed every time: the lookup would cost about as much.
inline constexpr size_t kMemoMinBytes = 64;

// The switch of every memo, the archive's included.
void setMemoEnabled(bool on);
bool memoEnabled();
// Forgets everything remembered.
void clearMemo();
// Bytes held now by all the memos.
size_t memoBytes();

// Masking of one text through the memo: the masked text, or none when nothing in it
// is masked. `compute` does the masking when the memo has no answer.
std::optional<std::string> memoRedact(std::string_view text,
                                      std::optional<std::string> (*compute)(std::string_view));

// json::compactStringSize through the memo: the token estimates size every text of
// every request, and hashing is several times faster than counting escapes.
size_t memoStringSize(std::string_view s);

// pruneOutput through the memo: the same decision, archive texts included.
OutputDecision pruneOutputMemo(const OutputCase& c, const Settings& s);

// The bytes pruneOutput's decision takes off the text (0 when it stays or grows),
// through the memo without copying the decision out of it.
size_t pruneOutputSavingMemo(const OutputCase& c, const Settings& s);

}  // namespace kevo::transform
