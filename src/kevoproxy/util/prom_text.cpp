/*
 * Builds a metrics page by appending to one string in call order; nothing is sorted or checked, so
 * the caller must write each family before its samples. The sample and histogram methods let
 * series write the name and labels, then add a space, the value and a line feed.
 */
#include "kevoproxy/util/prom_text.h"

#include <charconv>
#include <cmath>

namespace kevo {
namespace {

// Help texts escape the backslash and the line feed; label values the double
// quote too.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  // One pass over the input, so a backslash added here is not escaped again.
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string PromText::number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Plain decimals where they stay short (the bucket bounds among them: le="0.0005",
  // not "5e-04"), the shortest exponent form beyond.
  const double a = std::fabs(v);
  // 0.0005 stays 0.0005, while 1e-7 is below the range and becomes 1e-07. Zero is below it too and
  // is let in by name.
  const auto form =
      a == 0 || (a >= 1e-6 && a < 1e21) ? std::chars_format::fixed : std::chars_format::general;
  // The longest fixed form in this range takes about 25 characters, so the conversion always fits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, form);
  return std::string(buf, r.ptr);
}

void PromText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).push_back(' ');
  appendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

void PromText::series(std::string_view name, Labels labels, const Label* extra) {
  out_.append(name);
  // Without labels the braces are left out as well.
  if (labels.size() == 0 && !extra) return;
  out_.push_back('{');
  bool first = true;
  auto one = [&](const Label& l) {
    if (!first) out_.push_back(',');
    first = false;
    out_.append(l.first).append("=\"");
    appendEscaped(out_, l.second, true);
    out_.push_back('"');
  };
  for (const Label& l : labels) one(l);
  if (extra) one(*extra);
  out_.push_back('}');
}

void PromText::sample(std::string_view name, Labels labels, double value) {
  series(name, labels, nullptr);
  out_.push_back(' ');
  out_.append(number(value)).push_back('\n');
}

void PromText::sample(std::string_view name, Labels labels, int64_t value) {
  series(name, labels, nullptr);
  out_.push_back(' ');
  out_.append(std::to_string(value)).push_back('\n');
}

void PromText::histogram(std::string_view name, Labels labels, const Histogram::Counts& counts) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  // Runs one past the last bound, to the bucket for longer durations.
  for (size_t i = 0; i <= Histogram::kBuckets; ++i) {
    // Bucket counts of 2, 0 and 1 are written as 2, 2 and 3.
    cumulative += counts.perBucket[i];
    const std::string le = i < Histogram::kBuckets ? number(kSecondsBuckets[i]) : "+Inf";
    // A label only views its text, so le must be a named string that outlives the series call.
    const Label extra{"le", le};
    series(bucket, labels, &extra);
    out_.push_back(' ');
    out_.append(std::to_string(cumulative)).push_back('\n');
  }
  series(std::string(name) + "_sum", labels, nullptr);
  out_.push_back(' ');
  out_.append(number(counts.sum)).push_back('\n');
  // Reuses the running total, so the count always equals the "+Inf" bucket.
  series(std::string(name) + "_count", labels, nullptr);
  out_.push_back(' ');
  out_.append(std::to_string(cumulative)).push_back('\n');
}

}  // namespace kevo
