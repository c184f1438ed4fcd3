#include "kevoproxy/transform/fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "kevoproxy/json/write.h"

namespace kevo::transform {
namespace {

bool hasRole(const json::Value& m, std::string_view role) {
  const json::Value* r = m.find("role");  // nullptr for a value that is not an object
  return r && r->isString() && r->str() == role;
}

constexpr size_t kHashPiece = size_t{1} << 20;

struct DigestCtx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

}  // namespace

std::string hashPrefix(const json::Array& messages, size_t n) {
  n = std::min(n, messages.size());
  size_t start = 0;
  while (start < n && hasRole(messages[start], "system")) ++start;

  DigestCtx d;
  EVP_DigestInit_ex(d.ctx.get(), EVP_sha256(), nullptr);
  std::string buf;
  for (size_t i = start; i < n; ++i) {
    const json::Value& m = messages[i];
    buf.clear();
    if (!m.isObject()) {
      buf = "null";
    } else if (hasRole(m, "tool")) {
      // A tool result counts by the call it answers, not by its content.
      const json::Value* id = m.find("tool_call_id");
      buf = "{\"role\":\"tool\",\"tool_call_id\":";
      json::writeString(id ? id->strOr() : std::string_view{}, buf);
      buf += '}';
    } else {
      // In parts: a message may be a hundred MB long, and its text is hashed only.
      json::writeCompactPieces(m, kHashPiece, [&d](std::string_view part) {
        EVP_DigestUpdate(d.ctx.get(), part.data(), part.size());
      });
      continue;
    }
    EVP_DigestUpdate(d.ctx.get(), buf.data(), buf.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(d.ctx.get(), md, &len);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * static_cast<size_t>(len), '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

std::string fingerprint(const json::Array& messages) {
  size_t first = 0;
  while (first < messages.size() && hasRole(messages[first], "system")) ++first;
  return hashPrefix(messages, std::min(first + 2, messages.size())).substr(0, 12);
}

}  // namespace kevo::transform
