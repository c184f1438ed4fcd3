// Secret masking speed on realistic tool output: real command outputs and this
// project's own source files (which mention tokens, keys and passwords often), about
// 1 MB, with and without secrets sprinkled in. The plain run of the two patterns over
// the whole text is measured beside the prefiltered one.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kevoproxy/transform/redact.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Command outputs and source files, repeated to about `size` bytes.
std::string toolOutput(size_t size) {
  std::vector<std::string> parts;
  for (const auto& e : fs::directory_iterator(fs::path(KEVO_TESTDATA) / "digest"))
    parts.push_back(slurp(e.path()));
  const fs::path src = fs::path(KEVO_TESTDATA).parent_path().parent_path() / "src" / "kevoproxy";
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) parts.push_back(slurp(e.path()));
  std::string out;
  for (size_t i = 0; out.size() < size; i = (i + 1) % parts.size()) out += parts[i];
  out.resize(size);
  return out;
}

// The same text with one secret line about every 8 KB.
std::string withSecrets(std::string text) {
  static const char* kLines[] = {
      "\nexport OPENAI_API_KEY=sk-aB3dE5gH7jK9mN1pQ2sT4vW6yZ8aB3dE5gH7jK9mN1pQ2sT4\n",
      "\n  \"password\": \"Abcdefgh123456\",\n",
      "\nAuthorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4\n",
      "\nDATABASE_URL=postgres://app:hunter2@db.internal:5432/app\n",
      "\n-----BEGIN OPENSSH PRIVATE KEY-----\n",
      "\ngit remote set-url origin https://ghp_aB3dE5gH7jK9mN1pQ2sT4vW6@github.com/x/y\n",
  };
  std::string out;
  out.reserve(text.size() + text.size() / 64);
  for (size_t i = 0, k = 0; i < text.size(); i += 8192, ++k) {
    out.append(text, i, 8192);
    out += kLines[k % std::size(kLines)];
  }
  return out;
}

const std::string& clean() {
  static const std::string s = toolOutput(1 << 20);
  return s;
}
const std::string& dirty() {
  static const std::string s = withSecrets(clean());
  return s;
}

template <std::string (*F)(std::string_view)>
void run(benchmark::State& state, const std::string& text) {
  kevo::transform::warmRedaction();
  for (auto _ : state) benchmark::DoNotOptimize(F(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Redact_Clean(benchmark::State& s) {
  run<kevo::transform::redactText>(s, clean());
}
void BM_Redact_WithSecrets(benchmark::State& s) {
  run<kevo::transform::redactText>(s, dirty());
}
void BM_RedactPlain_Clean(benchmark::State& s) {
  run<kevo::transform::redactTextUnfiltered>(s, clean());
}
void BM_RedactPlain_WithSecrets(benchmark::State& s) {
  run<kevo::transform::redactTextUnfiltered>(s, dirty());
}
// The in-place form on a text with nothing to mask: no copy at all.
void BM_RedactInPlace_Clean(benchmark::State& state) {
  std::string text = clean();
  kevo::transform::warmRedaction();
  for (auto _ : state) benchmark::DoNotOptimize(kevo::transform::redactTextInPlace(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Redact_Clean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact_WithSecrets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactInPlace_Clean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactPlain_Clean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactPlain_WithSecrets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
