/*
 * Turns the options into a command line for the mock program and hands it to Child, which starts
 * it and reads the port from its first output line; url() joins that port with the scheme.
 */
#include "support/mock_upstream.h"

#include <vector>

namespace kevo::testsupport {

namespace {

std::vector<std::string> mockArgs(const MockUpstream::Options& opts) {
  // Port 0 lets the mock pick its own port, so mocks running side by side do not collide.
  std::vector<std::string> args = {mockUpstreamPath(), "--host", "127.0.0.1",
                                   "--port",           "0",      "--exit-with-parent"};
  if (opts.tls) args.push_back("--tls");
  if (opts.threads > 0) {
    args.push_back("--threads");
    args.push_back(std::to_string(opts.threads));
  }
  return args;
}

}  // namespace

MockUpstream::MockUpstream() : MockUpstream(Options{}) {}

MockUpstream::MockUpstream(Options opts) : Child(mockArgs(opts)), tls_(opts.tls) {}

std::string MockUpstream::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

const char* mockUpstreamPath() {
  return KEVO_MOCK_UPSTREAM;
}

}  // namespace kevo::testsupport
