/*
 * Checks the Prometheus text writer, the histogram behind its buckets, and the table that gives
 * each upstream name its own counters. The writer tests build a page in a PromText and compare its
 * exact text or search it for single lines; a histogram reaches the page through the snapshot that
 * counts() returns. The threaded tests join every writer before they read, so the totals are exact
 * and a lost update shows up as a wrong number.
 */
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kevoproxy/util/histogram.h"
#include "kevoproxy/util/prom_text.h"
#include "kevoproxy/util/upstream_metrics.h"

namespace kevo {
namespace {

TEST(PromText, FamiliesSamplesAndEscaping) {
  PromText out;
  out.family("kevo_x_total", "counter", "Back\\slash and\nline feed, \"quotes\" kept.");
  out.sample("kevo_x_total", {}, int64_t{7});
  // Label values escape the double quote as well as backslash and line feed, while HELP text
  // leaves quotes alone. Labels keep the order given, and an empty set, as in the sample above,
  // prints no braces.
  out.sample("kevo_x_total", {{"upstream", "a\"b\\c\nd"}, {"format", "chat"}}, int64_t{-1});
  out.family("kevo_g", "gauge", "A gauge.");
  out.sample("kevo_g", {{"k", "v"}}, 0.25);
  EXPECT_EQ(out.text(),
            "# HELP kevo_x_total Back\\\\slash and\\nline feed, \"quotes\" kept.\n"
            "# TYPE kevo_x_total counter\n"
            "kevo_x_total 7\n"
            "kevo_x_total{upstream=\"a\\\"b\\\\c\\nd\",format=\"chat\"} -1\n"
            "# HELP kevo_g A gauge.\n"
            "# TYPE kevo_g gauge\n"
            "kevo_g{k=\"v\"} 0.25\n");
}

TEST(PromText, Numbers) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.0005, "0.0005"},
      {120, "120"},
      {1e21, "1e+21"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Comparing text makes the NaN case testable, since NaN never equals itself as a double.
  for (const auto& c : cases) EXPECT_EQ(PromText::number(c.v), c.text) << c.text;
}

// Bounds are inclusive, buckets cumulative, +Inf equals _count, the sum is kept.
TEST(PromText, HistogramBucketsSumAndCount) {
  // All four values are exact in binary, so the sum prints without a rounding tail: 0.25 + 0.375 +
  // 3 + 500 = 503.625.
  Histogram h;
  h.observe(0.25);   // on a bound: in its bucket
  h.observe(0.375);  // past it: the next one
  h.observe(3.0);
  h.observe(500.0);  // past every bound
  PromText out;
  out.histogram("kevo_t_seconds", {{"upstream", "u"}}, h.counts());
  const std::string& t = out.text();
  // The appended line feed pins the end of the line, so an expected count of 1 cannot match a 10.
  auto has = [&](const std::string& line) {
    EXPECT_NE(t.find(line + "\n"), std::string::npos) << line << "\n" << t;
  };
  has(R"(kevo_t_seconds_bucket{upstream="u",le="0.0005"} 0)");
  has(R"(kevo_t_seconds_bucket{upstream="u",le="0.25"} 1)");
  has(R"(kevo_t_seconds_bucket{upstream="u",le="0.5"} 2)");
  // Still 2, because 3.0 lies above this bound and first counts under le="5".
  has(R"(kevo_t_seconds_bucket{upstream="u",le="2.5"} 2)");
  has(R"(kevo_t_seconds_bucket{upstream="u",le="5"} 3)");
  has(R"(kevo_t_seconds_bucket{upstream="u",le="120"} 3)");
  has(R"(kevo_t_seconds_bucket{upstream="u",le="+Inf"} 4)");
  has(R"(kevo_t_seconds_sum{upstream="u"} 503.625)");
  has(R"(kevo_t_seconds_count{upstream="u"} 4)");
  // One line per bound and +Inf, then _sum and _count, in that order.
  size_t lines = 0;
  for (char c : t) lines += c == '\n';
  // The total leaves no room for HELP or TYPE lines: histogram() writes samples only, and a caller
  // adds family() itself.
  EXPECT_EQ(lines, Histogram::kBuckets + 1 + 2);
  EXPECT_LT(t.find("le=\"+Inf\""), t.find("_sum"));
  EXPECT_LT(t.find("_sum"), t.find("_count"));
}

// Each thread writes its own shard; a reading sums them all.
TEST(Histogram, ThreadsShardsAddUp) {
  Histogram h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) h.observe(std::chrono::milliseconds(1));
    });
  for (auto& t : threads) t.join();
  const Histogram::Counts c = h.counts();
  EXPECT_EQ(c.perBucket[1], 6000u);  // le="0.001"
  // 6 threads x 1000 observations x 0.001 s.
  EXPECT_DOUBLE_EQ(c.sum, 6.0);
}

// Threads asking for the same names at once get one slot per name; names past
// the table share the overflow slot.
TEST(UpstreamMetricsTable, OneSlotPerNameUnderContention) {
  UpstreamMetricsTable table;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        table.forName(fmt::format("up{}", i % 8)).bypassed.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  int names = 0;
  table.forEach([&](std::string_view name, const UpstreamMetrics& m) {
    ++names;
    // 1000 calls over 8 names are 125 per name and thread, so 4 threads give 500. A name split
    // over two slots would break this value and the count of names.
    EXPECT_EQ(m.bypassed.load(), 500) << name;
  });
  // Exactly the names asked for: an overflow slot that nobody used is not visited.
  EXPECT_EQ(names, 8);

  UpstreamMetricsTable full;
  for (size_t i = 0; i < UpstreamMetricsTable::kSlots + 3; ++i)
    full.forName(fmt::format("n{}", i)).countReply(204);
  UpstreamMetrics& spill = full.forName("yet another");
  EXPECT_EQ(&spill, &full.forName("and another"));
  // One reply from each of the three names past the table; the forName() calls just above count
  // nothing.
  EXPECT_EQ(spill.replies[2].load(), 3);
  std::vector<std::string> seen;
  full.forEach([&](std::string_view name, const UpstreamMetrics&) { seen.emplace_back(name); });
  // The overflow slot is visited too once it is in use, and it comes last.
  EXPECT_EQ(seen.size(), UpstreamMetricsTable::kSlots + 1);
  EXPECT_EQ(seen.back(), UpstreamMetricsTable::kOverflowName);
}

TEST(UpstreamMetrics, StatusClasses) {
  UpstreamMetrics m;
  // The index is the hundreds digit for 100 to 599; other values go to index 0, so an odd status
  // cannot index past the array.
  for (int status : {100, 200, 299, 301, 404, 502, 599, 600, 0}) m.countReply(status);
  EXPECT_EQ(m.replies[0].load(), 2);  // 600 and 0
  EXPECT_EQ(m.replies[1].load(), 1);
  EXPECT_EQ(m.replies[2].load(), 2);
  EXPECT_EQ(m.replies[3].load(), 1);
  EXPECT_EQ(m.replies[4].load(), 1);
  EXPECT_EQ(m.replies[5].load(), 2);
}

}  // namespace
}  // namespace kevo
