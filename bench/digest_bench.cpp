// Digest throughput on megabyte inputs of each kind, and the savings on the captured
// tool outputs of tests/data/digest (printed before the timings).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kevoproxy/digest/build_test.h"
#include "kevoproxy/digest/dispatch.h"
#include "kevoproxy/digest/git.h"
#include "kevoproxy/digest/search_list.h"

namespace {

using namespace kevo::digest;

// Reads a capture from the digest directory under KEVO_TESTDATA, a path fixed at build time.
// Binary mode keeps carriage returns and escape bytes as they were recorded, so the sizes in the
// savings table are the file's real byte counts.
std::string fixture(std::string_view name) {
  std::ifstream f(std::string(KEVO_TESTDATA) + "/digest/" + std::string(name), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// `unit` repeated until the text holds at least `bytes`.
std::string repeatTo(const std::string& unit, size_t bytes) {
  // The last append starts below `bytes`, so the text ends at no more than bytes - 1 + unit.size()
  // + 1. The reserve covers exactly that, and the string is allocated once.
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) {
    s += unit;
    // A capture may end without a newline. Without this its last line would run into the first
    // line of the next copy and form a line that no tool prints.
    if (!s.ends_with('\n')) s += '\n';
  }
  return s;
}

// Numbers each path so that no two entries are equal; a repeated block would give the digest
// identical lines. The header counts toward `bytes`, and the text ends after the first whole line
// that reaches the size.
std::string statusText(size_t bytes) {
  std::string s = "On branch main\nChanges not staged for commit:\n";
  for (int i = 0; s.size() < bytes; ++i)
    s += "\tmodified:   src/module_" + std::to_string(i) + "/handler.py\n";
  return s;
}

// One passing and one failing suite per unit, so the digest meets lines of both kinds throughout
// the input. repeatTo adds only whole units, so a failure block is never cut in the middle.
std::string jestText(size_t bytes) {
  return repeatTo(
      "PASS src/a.test.js\n  ✓ works (3 ms)\n  ✓ adds (1 ms)\nFAIL src/b.test.js\n  ● b › adds\n\n"
      "    expect(received).toBe(expected)\n\n    Expected: 3\n    Received: 4\n\n"
      "      at Object.<anonymous> (src/b.test.js:4:17)\n\n"
      "Tests:       1 failed, 2 passed, 3 total\nTime:        0.512 s\n",
      bytes);
}

// Mixes passing tests, a subtest, a failure with its message line and the package result, so each
// repetition takes the digest through all of these line shapes.
std::string goText(size_t bytes) {
  return repeatTo(
      "=== RUN   TestParse\n--- PASS: TestParse (0.00s)\n=== RUN   TestParse/empty\n"
      "    --- PASS: TestParse/empty (0.00s)\n=== RUN   TestRender\n--- FAIL: TestRender (0.01s)\n"
      "    render_test.go:41: got \"a\", want \"b\"\nFAIL\nexit status 1\n"
      "FAIL\texample.com/render\t0.014s\n",
      bytes);
}

// Puts a compiler error between ordinary step output, with the step number in front of each line,
// so errors recur through the whole input and not only at its end.
std::string dockerText(size_t bytes) {
  return repeatTo(
      "#5 [2/4] RUN make\n#5 0.512 cc -O2 -c src/a.c -o build/a.o\n#5 0.734 cc -O2 -c src/b.c -o "
      "build/b.o\n#5 1.020 src/c.c:3:1: error: unknown type name 'sizet'\n#6 [3/4] COPY . .\n"
      "#6 DONE 0.1s\n#7 exporting to image\n#7 naming to docker.io/library/app:latest done\n",
      bytes);
}

// The comma goes before each element except the first and the bracket is closed after the loop, so
// the result is valid JSON at whatever element the size is reached. Element 51, for example, gets
// version 1.1.0 and size 1051.
std::string jsonText(size_t bytes) {
  std::string s = "[\n";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ",\n";
    s += "  {\n    \"name\": \"package-" + std::to_string(i) + "\",\n    \"version\": \"1." +
         std::to_string(i % 50) +
         ".0\",\n    \"license\": \"MIT\",\n    \"size\": " + std::to_string(1000 + i) + "\n  }";
  }
  return s + "\n]\n";
}

// The worst case for escape stripping: one short escape after every character.
std::string denseEscapes(size_t bytes) {
  // Each unit is 5 bytes, one of text and four of escape. For 1048576 bytes the loop appends
  // 209716 units, which makes 1048580 bytes.
  std::string s;
  while (s.size() < bytes) s += "a\x1b[0m";
  return s;
}

using Make = std::string (*)(size_t);
using Digest = std::string (*)(std::string_view);

// The three wrappers fix the tool name and command, so that filterToolOutput fits the one-argument
// Digest signature the case table needs.
std::string filterGrep(std::string_view s) {
  return filterToolOutput("bash", "grep -rn x", s);
}
std::string filterMake(std::string_view s) {
  return filterToolOutput("bash", "make", s);
}
std::string filterJSON(std::string_view s) {
  return filterToolOutput("bash", "cat x.json", s);
}

// One benchmark per digest, on an input of its kind: a captured output repeated,
// or a generated one where no tool was at hand.
void registerAll() {
  // Exactly one of `fixture` and `make` is set in each row. The registered lambda tests `fixture`
  // first and calls `make` when it is null, so a row with neither would call a null pointer.
  struct Case {
    const char* name;
    Digest digest;
    const char* fixture;  // repeated to the input size, or
    Make make;            // generated at the input size
  } cases[] = {
      {"gitStatus", gitStatus, nullptr, statusText},
      {"gitLog", gitLog, "git_log.txt", nullptr},
      {"gitDiff", gitDiff, "git_diff_u10.txt", nullptr},
      {"searchOut", searchOut, "grep_rn.txt", nullptr},
      {"listOut/ls_laR", listOut, "ls_laR.txt", nullptr},
      {"listOut/tree", listOut, "tree.txt", nullptr},
      {"pytestOut", pytestOut, "pytest_fail.txt", nullptr},
      {"jestOut", jestOut, nullptr, jestText},
      {"goTestOut", goTestOut, nullptr, goText},
      {"npmInstallOut", npmInstallOut, "npm_install_verbose.txt", nullptr},
      {"dockerBuildOut", dockerBuildOut, nullptr, dockerText},
      {"buildNoise", buildNoise, "make_gxx_error.txt", nullptr},
      {"compactJSON", compactJSON, nullptr, jsonText},
      {"stripANSI", stripANSI, "grep_color.txt", nullptr},
      {"stripANSI/dense", stripANSI, nullptr, denseEscapes},
      {"filterToolOutput/grep_color", filterGrep, "grep_color.txt", nullptr},
      {"filterToolOutput/make", filterMake, "make_gxx_error.txt", nullptr},
      {"filterToolOutput/json", filterJSON, nullptr, jsonText},
  };
  constexpr int64_t kMB = 1 << 20;
  for (const Case& c : cases) {
    // Registration only stores the lambda; it runs later, from RunSpecifiedBenchmarks.
    benchmark::RegisterBenchmark(
        c.name,
        [c](benchmark::State& state) {
          // The case is captured by value because the `cases` array is gone once registerAll
          // returns. The copied pointers stay valid, as they refer to string literals and
          // functions.
          const size_t size = static_cast<size_t>(state.range(0));
          // Built before the timed loop, so neither file reading nor text generation counts in the
          // figures.
          const std::string in = c.fixture ? repeatTo(fixture(c.fixture), size) : c.make(size);
          for (auto _ : state) {
            std::string out = c.digest(in);
            benchmark::DoNotOptimize(out);
          }
          // Uses the real input length, which can exceed the requested size by part of a unit.
          state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                                  static_cast<int64_t>(in.size()));
        })
        ->Arg(kMB)
        ->Arg(8 * kMB)
        ->Unit(benchmark::kMillisecond);
  }
}

// Savings of filterToolOutput on each captured output, as a Markdown table.
void printSavings() {
  // The command is passed on to filterToolOutput together with the text, so it should match the
  // way the fixture was captured.
  struct Row {
    const char* fixture;
    const char* tool;
    const char* command;
  } rows[] = {
      {"git_status.txt", "bash", "git status"},
      {"git_log.txt", "bash", "git log"},
      {"git_log_fuller.txt", "bash", "git log --pretty=fuller -n 6"},
      {"git_diff.txt", "bash", "git diff"},
      {"git_diff_u10.txt", "bash", "git diff -U10 HEAD~1 HEAD"},
      {"git_diff_color.txt", "bash", "git diff --color=always"},
      {"git_show.txt", "bash", "git show HEAD"},
      {"ls_la.txt", "bash", "ls -la"},
      {"ls_laR.txt", "bash", "ls -laR"},
      {"tree.txt", "bash", "tree"},
      {"tree_a.txt", "bash", "tree -a -I .git"},
      {"grep_rn.txt", "bash", "grep -rn encode json/"},
      {"grep_color.txt", "bash", "grep -rn --color=always 'def ' json/"},
      {"pytest_fail.txt", "bash", "python3 -m pytest tests"},
      {"pytest_pass.txt", "bash", "python3 -m pytest -v tests"},
      {"pytest_color.txt", "bash", "python3 -m pytest --color=yes tests"},
      {"npm_install_verbose.txt", "bash", "npm install --verbose left-pad is-number"},
      {"cargo_error.txt", "bash", "cargo build"},
      {"make_gxx_error.txt", "bash", "make"},
      {"gxx_error.txt", "bash", "g++ -std=c++20 -Wall -c shapes.cpp"},
      {"npm_view.json", "bash", "npm view left-pad --json"},
      {"npm_versions.json", "bash", "npm view express versions --json"},
  };
  // The header's five columns have to match the row format below and the totals line after the
  // loop.
  std::printf("| fixture | command | bytes in | bytes out | saved |\n|---|---|---:|---:|---:|\n");
  size_t totalIn = 0, totalOut = 0;
  for (const Row& r : rows) {
    const std::string in = fixture(r.fixture);
    const std::string out = filterToolOutput(r.tool, r.command, in);
    totalIn += in.size();
    totalOut += out.size();
    // The share is of input bytes: 2000 bytes in and 500 out print as 75.0 %. The last %s marks
    // rows whose output equals the input, which tells an untouched text from one that merely
    // rounds to 0.0 %.
    std::printf("| %s | `%s` | %zu | %zu | %.1f %%%s |\n", r.fixture, r.command, in.size(),
                out.size(), 100.0 * double(in.size() - out.size()) / double(in.size()),
                out == in ? " (kept as is)" : "");
  }
  // The total is weighted by bytes and is not the mean of the rows. With 9000 bytes cut to 900 and
  // 1000 bytes kept, it shows 81.0 %, not 45.0 %.
  std::printf("| all | | %zu | %zu | %.1f %% |\n\n", totalIn, totalOut,
              100.0 * double(totalIn - totalOut) / double(totalIn));
}

}  // namespace

// The cases must be registered before RunSpecifiedBenchmarks, which runs what is registered by
// then. The table is printed ahead of flag parsing, so it appears whatever filter is given.
// Arguments the library does not recognize end the run with status 1.
int main(int argc, char** argv) {
  printSavings();
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
