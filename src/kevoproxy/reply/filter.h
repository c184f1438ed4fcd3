#pragma once
// Reply filters: the writers stacked between the upstream reply and the client.
//
// A filter sees the reply's status and headers once, then every body chunk in
// order, and is finished exactly once on every way out (a cut stream included).
// Filters are synchronous byte transformers: each appends what it passes on to
// `out`; the server owns the sockets and writes what comes out of the outermost
// chain to the client. A filter that only observes appends its input unchanged.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kevo::reply {

struct HeaderField {
  std::string name;
  std::string value;
};

struct ReplyHead {
  int status = 200;
  std::vector<HeaderField> fields;  // upstream headers (hop-by-hop removed) plus ours
  // Set by a filter that sends the whole body from finish (an edited JSON
  // reply): the relay then sends the head once the body is complete, framed by
  // its Content-Length.
  bool bodyHeld = false;

  // First value of a header, case-insensitive name; empty when absent.
  std::string_view get(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every value of that name
  void erase(std::string_view name);
};

class Filter {
 public:
  virtual ~Filter() = default;
  // Called once before any body bytes; may edit the head.
  virtual void writeHeader(ReplyHead& head) { (void)head; }
  // One chunk as it arrived from the upstream (or from the previous filter).
  virtual void write(std::string_view chunk, std::string& out) { out.append(chunk); }
  // End of the chunk just written: the server flushes after every write anyway.
  virtual void flush() {}
  // The reply did not reach its end (the upstream or the client failed, or the
  // request was aborted); called once, just before finish.
  virtual void cut() {}
  // The reply ended (completely or not); may append final bytes to `out`.
  virtual void finish(std::string& out) { (void)out; }
};

}  // namespace kevo::reply
