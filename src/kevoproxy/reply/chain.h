#pragma once
// The stack of reply filters between the upstream reply and the client.
//
// Filters nest outermost first (usage meter, capture, notice): a chunk enters
// the outermost and what comes out of the innermost goes to the client. Each
// filter is finished exactly once, on every way out, in the order of its
// finish rank; the destructor finishes whatever was not finished yet, so an
// aborted reply (client gone, upstream cut, Stop, an exception) still records.
// A reply that ends there rather than through finish() was cut: its unfinished
// filters are told so (Filter::cut) before they finish.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kevoproxy/reply/filter.h"

namespace kevo::reply {

// Finish order of the stages: the capture first (it releases waiting
// followers), then the notice, the usage meter last.
enum class FinishRank { capture = 0, notice = 1, meter = 2 };

// Test hook, off by default: told of every filter a chain takes and finishes.
// Called on I/O threads; the observer must be thread-safe.
class ChainObserver {
 public:
  virtual ~ChainObserver() = default;
  virtual void wrapped(const Filter& f, FinishRank rank) = 0;
  virtual void finished(const Filter& f, FinishRank rank) = 0;
};
void setChainObserver(ChainObserver* o);

class ReplyChain {
 public:
  ReplyChain() = default;
  ReplyChain(const ReplyChain&) = delete;
  ReplyChain& operator=(const ReplyChain&) = delete;
  ~ReplyChain();

  // Puts f outside every filter added so far.
  void wrap(std::unique_ptr<Filter> f, FinishRank rank);
  bool empty() const { return stages_.empty(); }

  void writeHeader(ReplyHead& head);
  // The status of the reply head written through the chain; 0 before any.
  int status() const { return status_; }
  // The bytes for the client after chunk passed every filter. Without filters
  // it is chunk itself; otherwise a view into the chain's own buffer, valid
  // until the next call.
  std::string_view write(std::string_view chunk);
  // Finishes every filter (once); returns final bytes for the client.
  std::string_view finish();
  // The reply will not reach its end: tells the unfinished filters, then
  // finishes them.
  std::string_view cut();

 private:
  struct Stage {
    std::unique_ptr<Filter> filter;
    FinishRank rank;
    bool finished = false;
  };
  // Passes bytes through stages [from, end) that are not finished yet.
  std::string_view pass(std::string_view in, size_t from);

  std::vector<Stage> stages_;  // outermost first
  std::string a_, b_, final_;
  int status_ = 0;
};

}  // namespace kevo::reply
