#include "kevoproxy/reply/chain.h"

#include <algorithm>
#include <atomic>
#include <numeric>

namespace kevo::reply {
namespace {

std::atomic<ChainObserver*> observer{nullptr};

}  // namespace

void setChainObserver(ChainObserver* o) {
  observer.store(o);
}

ReplyChain::~ReplyChain() {
  try {
    cut();
  } catch (...) {
    // An unwinding reply has no one left to tell.
  }
}

void ReplyChain::wrap(std::unique_ptr<Filter> f, FinishRank rank) {
  if (auto* o = observer.load()) o->wrapped(*f, rank);
  stages_.insert(stages_.begin(), Stage{std::move(f), rank});
}

std::string_view ReplyChain::cut() {
  for (auto& s : stages_)
    if (!s.finished) s.filter->cut();
  return finish();
}

void ReplyChain::writeHeader(ReplyHead& head) {
  for (auto& s : stages_) s.filter->writeHeader(head);
  status_ = head.status;
}

std::string_view ReplyChain::pass(std::string_view in, size_t from) {
  // Two buffers used in turn: each stage reads one and fills the other.
  std::string* out = &a_;
  for (size_t i = from; i < stages_.size(); ++i) {
    auto& s = stages_[i];
    if (s.finished) continue;
    out->clear();
    s.filter->write(in, *out);
    s.filter->flush();
    in = *out;
    out = (out == &a_) ? &b_ : &a_;
  }
  return in;
}

std::string_view ReplyChain::write(std::string_view chunk) {
  if (stages_.empty()) return chunk;
  return pass(chunk, 0);
}

std::string_view ReplyChain::finish() {
  final_.clear();
  std::vector<size_t> order(stages_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return stages_[x].rank < stages_[y].rank; });
  for (size_t i : order) {
    auto& s = stages_[i];
    if (s.finished) continue;
    std::string tail;
    s.finished = true;
    s.filter->finish(tail);
    if (auto* o = observer.load()) o->finished(*s.filter, s.rank);
    // What a filter emits at its end still passes the filters inside it.
    if (!tail.empty()) final_.append(pass(tail, i + 1));
  }
  return final_;
}

}  // namespace kevo::reply
