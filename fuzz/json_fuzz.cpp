// libFuzzer target: JSON parse -> compact write -> re-parse round trip.
//
// For every input that parses: the compact output re-parses to the same tree, writing
// that tree again gives identical bytes (idempotent round trip), and compactSize equals
// the output length, and the output written in small pieces joins to the same bytes.
// Inputs that do not parse must simply come back as none. The UTF-8
// helpers are checked on the raw bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/util/utf8.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "json_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace kevo;

  // UTF-8 helpers.
  std::string clean = utf8::sanitize(in);
  check(utf8::valid(clean), "sanitize gives valid UTF-8");
  check(utf8::valid(in) == (clean == in), "valid agrees with sanitize");
  size_t n = size == 0 ? 0 : data[0] % (size + 1);
  std::string_view h = utf8::head(clean, n), t = utf8::tail(clean, n);
  check(h.size() <= n && t.size() <= n, "cuts within n");
  check(utf8::valid(h) && utf8::valid(t), "cuts of valid text stay valid");
  check(clean.size() <= n || n < 4 || h.size() + 3 >= n, "head drops at most one sequence");

  auto v = json::parse(in);
  if (!v) return 0;
  std::string w1 = json::writeCompact(*v);
  check(json::compactSize(*v) == w1.size(), "compactSize == writeCompact().size()");
  check(utf8::valid(w1), "output is valid UTF-8");
  auto v2 = json::parse(w1);
  check(v2.has_value(), "compact output re-parses");
  check(*v2 == *v, "re-parsed tree equals the tree");
  check(json::writeCompact(*v2) == w1, "round trip is idempotent");
  std::string joined;
  json::writeCompactPieces(*v, 1 + data[size - 1] % 64,
                           [&](std::string_view part) { joined.append(part); });
  check(joined == w1, "pieces joined == writeCompact");
  return 0;
}
