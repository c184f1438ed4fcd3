#pragma once
// tools/mock-upstream, started by a test on an ephemeral loopback port.

#include <string>

#include "support/child.h"

namespace kevo::testsupport {

// The mock upstream for as long as the object lives; it also ends with the
// test program, should that crash. Throws when it does not start.
class MockUpstream : public Child {
 public:
  struct Options {
    bool tls = false;      // HTTPS with a throwaway self-signed certificate
    unsigned threads = 0;  // 0: the mock's own default
  };
  MockUpstream();
  explicit MockUpstream(Options opts);

  // "http://127.0.0.1:PORT" (https with tls).
  std::string url() const;

 private:
  bool tls_;
};

// The mock-upstream program this build made.
const char* mockUpstreamPath();

}  // namespace kevo::testsupport
