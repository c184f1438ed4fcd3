// Secret masking on arbitrary text: the prefiltered path must give exactly what the
// two patterns give over the whole text, keep valid UTF-8 valid, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kevoproxy/transform/redact.h"
#include "kevoproxy/util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string fast = kevo::transform::redactText(in);
  const std::string plain = kevo::transform::redactTextUnfiltered(in);
  if (fast != plain) std::abort();
  std::string inPlace(in);
  const bool changed = kevo::transform::redactTextInPlace(inPlace);
  if (inPlace != plain || changed != (plain != in)) std::abort();
  if (kevo::utf8::valid(in) && !kevo::utf8::valid(fast)) std::abort();
  return 0;
}
