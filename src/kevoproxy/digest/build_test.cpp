/*
 * Cuts the output of test runners, package installers, container builds and build tools down to
 * the lines that matter. Apart from buildNoise, the digests give keepLines a test for one line at
 * a time; the lines arrive trimmed, so a pattern anchored at the start also matches indented text.
 * buildNoise walks the lines itself because its choice depends on earlier lines and it keeps
 * indentation.
 */
#include "kevoproxy/digest/build_test.h"

#include <re2/re2.h>

#include <algorithm>

#include "kevoproxy/digest/dispatch.h"
#include "kevoproxy/digest/lines.h"
#include "kevoproxy/digest/pattern.h"
#include "kevoproxy/util/ascii.h"

namespace kevo::digest {
namespace {

// The last alternative keeps the closing summary, such as "=== 1 failed, 4 passed in 0.12s ===",
// while a plain "=== FAILURES ===" banner does not match.
const RE2 kPytest("(?i)^(collected |FAILED|ERROR|E\\s|_{5,}|=+.*(passed|failed|error).* in )",
                  byteOptions());
// The bullet is written as its UTF-8 bytes.
const RE2 kJest(
    "^(PASS|FAIL|\xE2\x97\x8F|Tests:|Test Suites:|Test Files|Snapshots:|Time:|expect|Expected|"
    "Received)",
    byteOptions());
const RE2 kGoTestNoise("^(=== RUN|--- PASS)", byteOptions());
const RE2 kInstaller(
    "(?i)^(npm (err|warn)|EBADENGINE|ERESOLVE|added |removed |changed |up to date|yarn |bun )",
    byteOptions());
// Matches step headers such as "#5 [2/4] RUN make", but not "#5 DONE 0.3s".
const RE2 kBuildStep("^(#\\d+ \\[|=> \\[)", byteOptions());
// The first letter of each word here must also be in mayBeProgress, in both cases, or its lines
// never reach this pattern.
const RE2 kBuildProgress(
    "(?i)^\\s*(Compiling|Checking|Downloaded|Downloading|Fetching|Blocking|Updating|Adding|"
    "Removing|Analyzing|Resolving|Preparing|Unpacking|Installing)\\s",
    byteOptions());
// The word boundary keeps "cargo test" from matching, although it contains "go test".
const RE2 kGoTestCommand("\\bgo test\\b", byteOptions());

// Indented lines after an error line that survive even when they look like noise.
constexpr int kErrorDetailLines = 6;

bool matches(std::string_view line, const RE2& re) {
  return RE2::PartialMatch(line, re);
}

// True when the line's lower-case form contains the lower-case needle.
bool containsLower(std::string_view line, std::string_view lowerNeedle) {
  return std::search(line.begin(), line.end(), lowerNeedle.begin(), lowerNeedle.end(),
                     [](char a, char b) { return ascii::lower(a) == b; }) != line.end();
}

// Whether q can match the build progress pattern at all: its first byte after the
// pattern's blanks must begin one of the words. Spares the pattern most lines.
bool mayBeProgress(std::string_view q) {
  // These are the blanks RE2's \s accepts; skipping fewer would reject lines the pattern matches.
  const size_t at = q.find_first_not_of(" \t\n\f\r");
  return at != std::string_view::npos &&
         std::string_view("CDFBUARPIcdfbuarpi").find(q[at]) != std::string_view::npos;
}

// t is q trimmed, so the prefixes match at any indentation. "%]" catches counters such as "[ 45%]
// Building".
bool isNoiseLine(std::string_view q, std::string_view t) {
  for (std::string_view p :
       {"npm notice", "npm WARN", "warning: ", "=== RUN", "--- PASS", "Progress: "})
    if (t.starts_with(p)) return true;
  return t == "PASS" || t.find("%]") != std::string_view::npos ||
         (mayBeProgress(q) && matches(q, kBuildProgress));
}

bool isErrorLine(std::string_view t) {
  for (std::string_view p : {"error", "Error", "fail", "FAIL", "panic: "})
    if (t.starts_with(p)) return true;
  return t.find("--- FAIL") != std::string_view::npos;
}

}  // namespace

bool isGoTestCommand(std::string_view command) {
  return matches(command, kGoTestCommand);
}

std::string pytestOut(std::string_view text) {
  return keepLines(text, [](std::string_view l) { return matches(l, kPytest); });
}

std::string jestOut(std::string_view text) {
  return keepLines(text, [](std::string_view l) { return matches(l, kJest); });
}

std::string goTestOut(std::string_view text) {
  return keepLines(text, [](std::string_view l) { return !matches(l, kGoTestNoise); });
}

std::string npmInstallOut(std::string_view text) {
  return keepLines(text, [](std::string_view l) {
    // The shortened needle covers both "vulnerability" and "vulnerabilities".
    return matches(l, kInstaller) || containsLower(l, "vulnerabilit") ||
           containsLower(l, "packages in");
  });
}

std::string dockerBuildOut(std::string_view text) {
  return keepLines(text, [](std::string_view l) {
    return matches(l, kBuildStep) || containsLower(l, "error") ||
           l.find("naming to") != std::string_view::npos ||
           l.find("Successfully built") != std::string_view::npos;
  });
}

std::string buildNoise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int budget = 0;
  int blankRun = 0;
  forEachLine(text, [&](std::string_view line) {
    const std::string_view q = shownPart(line);
    const std::string_view t = trimSpace(q);
    if (t.empty()) {
      if (++blankRun == 1) {
        out.append(q);
        out += '\n';
      }
      // A blank line leaves the budget alone, so details after it still count as part of the
      // error.
      return;
    }
    // This must come before the noise test, or an indented "Compiling" line under an error would
    // be dropped. It looks at q because t has lost its indentation.
    if (budget > 0 && (q.starts_with("    ") || q.starts_with('\t'))) {
      out.append(q);
      out += '\n';
      --budget;
      blankRun = 0;
      return;
    }
    if (isNoiseLine(q, t)) {
      budget = 0;
      blankRun = 0;
      return;
    }
    out.append(q);
    out += '\n';
    blankRun = 0;
    // After "error: x" the next six indented lines pass unchecked; the seventh is judged like any
    // other line. An ordinary line sets the budget to zero, ending the block early.
    budget = isErrorLine(t) ? kErrorDetailLines : 0;
  });
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Line feeds at the end are gone by now, a difference filterToolOutput ignores when it checks
  // whether anything was changed.
  return out;
}

}  // namespace kevo::digest
