#pragma once
// A writer of the Prometheus text exposition format (version 0.0.4): HELP and
// TYPE lines, escaped label values and help texts, histograms with cumulative
// buckets ending in "+Inf" and their _sum and _count.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "kevoproxy/util/histogram.h"

namespace kevo {

inline constexpr std::string_view kPromContentType = "text/plain; version=0.0.4; charset=utf-8";

class PromText {
 public:
  using Label = std::pair<std::string_view, std::string_view>;
  using Labels = std::initializer_list<Label>;

  // The HELP and TYPE lines of one family ("counter", "gauge", "histogram"); its
  // samples follow, all of them before the next family.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, int64_t value);
  // name_bucket for every bound and "+Inf" (cumulative), name_sum, name_count.
  void histogram(std::string_view name, Labels labels, const Histogram::Counts& counts);

  const std::string& text() const { return out_; }

  // A sample value: shortest round-trip form, "+Inf", "-Inf", "NaN".
  static std::string number(double v);

 private:
  void series(std::string_view name, Labels labels, const Label* extra);
  std::string out_;
};

}  // namespace kevo
