#pragma once
// Request metrics per upstream name, found and created without a lock: a fixed
// table of slots, each claimed once by compare-and-swap and never freed. Names
// are the configured upstream names only, so the table stays small; past its
// size every further name shares one overflow slot.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kevoproxy/util/histogram.h"

namespace kevo {

// Request formats as labels: the three token formats, then everything else.
inline constexpr size_t kRequestFormats = 4;
inline constexpr std::array<const char*, kRequestFormats> kRequestFormatNames = {
    "chat", "anthropic", "responses", "other"};
// Reply status classes 1xx to 5xx; index 0 holds anything outside them.
inline constexpr size_t kStatusClasses = 6;

struct UpstreamMetrics {
  std::array<std::atomic<int64_t>, kRequestFormats> requests{};
  std::array<std::atomic<int64_t>, kStatusClasses> replies{};
  std::atomic<int64_t> upstreamErrors{0};  // unreachable, or the reply cut off by the upstream
  std::atomic<int64_t> bypassed{0};
  Histogram firstByte;  // request sent to the reply's head received
  Histogram duration;   // the whole request, its header read to its reply's end

  void countReply(int status) {
    const int cls = status / 100;
    replies[cls >= 1 && cls <= 5 ? cls : 0].fetch_add(1, std::memory_order_relaxed);
  }
};

class UpstreamMetricsTable {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr std::string_view kOverflowName = "(other)";

  UpstreamMetricsTable() = default;
  UpstreamMetricsTable(const UpstreamMetricsTable&) = delete;
  UpstreamMetricsTable& operator=(const UpstreamMetricsTable&) = delete;
  ~UpstreamMetricsTable();

  // The metrics of this name, made on first use.
  UpstreamMetrics& forName(std::string_view name);
  // Every name seen so far (the overflow slot last, when used).
  void forEach(const std::function<void(std::string_view, const UpstreamMetrics&)>& f) const;

 private:
  struct Slot {
    std::atomic<const std::string*> name{nullptr};
    UpstreamMetrics metrics;
  };
  std::array<Slot, kSlots> slots_;
  Slot overflow_;
};

}  // namespace kevo
