#pragma once
// Options shared by the digests' patterns.

#include <re2/re2.h>

namespace kevo::digest {

// ASCII patterns run over raw bytes, so an output that is not valid UTF-8 still matches.
inline RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

}  // namespace kevo::digest
