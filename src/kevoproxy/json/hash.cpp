#include "kevoproxy/json/hash.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kevo::json {
namespace {

// Every node feeds its kind and, for texts and containers, its length first, so
// that no two different trees feed the same byte sequence.
class TreeHasher {
 public:
  TreeHasher() {
    XXH3_INITSTATE(&st_);
    XXH3_128bits_reset(&st_);
  }

  void add(const Value& v) {
    const auto kind = static_cast<uint8_t>(v.kind());
    switch (v.kind()) {
      case Kind::Null:
        feed(kind);
        bytes_ += 4;
        break;
      case Kind::Bool:
        feed(static_cast<uint8_t>(kind + (v.asBool() ? 0x10 : 0)));
        bytes_ += 5;
        break;
      case Kind::Number:
        feed(kind);
        text(v.numberText());
        break;
      case Kind::String:
        feed(kind);
        text(v.str());
        bytes_ += 2;
        break;
      case Kind::Array:
        feed(kind);
        count(v.arr().size());
        bytes_ += 1 + v.arr().size();
        for (const Value& e : v.arr()) add(e);
        break;
      case Kind::Object:
        feed(kind);
        count(v.obj().size());
        bytes_ += 1 + 4 * v.obj().size();
        for (const Member& m : v.obj()) {
          text(m.first);
          add(m.second);
        }
        break;
    }
  }

  util::Hash128 digest() {
    flush();
    const XXH128_hash_t h = XXH3_128bits_digest(&st_);
    return {h.low64, h.high64};
  }

 private:
  // Small pieces (kinds, lengths, short texts) gather in a buffer: one update call
  // per piece would cost more than hashing the bytes.
  void put(const void* p, size_t n) {
    if (used_ + n > sizeof buf_) flush();
    if (n > sizeof buf_ / 4) {
      XXH3_128bits_update(&st_, p, n);
      return;
    }
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void flush() {
    if (used_ > 0) XXH3_128bits_update(&st_, buf_, used_);
    used_ = 0;
  }
  void feed(uint8_t b) { put(&b, 1); }
  void count(uint64_t n) { put(&n, sizeof n); }
  void text(std::string_view s) {
    bytes_ += s.size();
    count(s.size());
    put(s.data(), s.size());
  }

  char buf_[1024];
  size_t used_ = 0;
  XXH3_state_t st_;

 public:
  size_t bytes_ = 0;
};

}  // namespace

util::Hash128 hashValue(const Value& v) {
  TreeHasher h;
  h.add(v);
  return h.digest();
}

HashedSize hashWithSize(const Value& v) {
  TreeHasher h;
  h.add(v);
  return {h.digest(), h.bytes_};
}

}  // namespace kevo::json
