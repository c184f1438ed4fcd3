#pragma once
// Room for request bodies on the rewrite path. Under load the rewrite workers
// take bodies one at a time, and every request waiting its turn held its whole
// body meanwhile (200 chat POSTs of 0.3-1 MB held about 200 MB). A body is read
// only once it is admitted: at most capBytes of them are admitted at once (one
// body always is, whatever its size), and the others wait their turn in
// arrival order with nothing read, their bytes left in their sockets. Internal
// to the server layer (includes Asio).

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kevo::srv {

class RewriteAdmission {
 public:
  // What a body admitted holds; gives its bytes back when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : owner_(o.owner_), bytes_(o.bytes_) { o.owner_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();

   private:
    friend class RewriteAdmission;
    Ticket(RewriteAdmission* owner, size_t bytes) : owner_(owner), bytes_(bytes) {}
    RewriteAdmission* owner_ = nullptr;
    size_t bytes_ = 0;
  };

  explicit RewriteAdmission(size_t capBytes) : cap_(capBytes) {}

  // Resumes once `bytes` fit (at once when nobody waits and they fit); the I/O
  // thread serves its other connections meanwhile. A wait that is destroyed
  // (its connection's loop stopped) gives back whatever it was granted.
  boost::asio::awaitable<Ticket> enter(size_t bytes);

  size_t heldBytes() const;
  size_t waiting() const;

 private:
  struct Waiter;
  void leave(size_t bytes);
  void grantLocked();
  bool fitsLocked(size_t bytes) const { return held_ == 0 || held_ + bytes <= cap_; }

  mutable std::mutex mu_;
  const size_t cap_;
  size_t held_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// The process's admission for bodies the rewrite stages read whole: 64 MiB.
RewriteAdmission& rewriteAdmission();
inline constexpr size_t kRewriteAdmittedBytes = size_t{64} << 20;

}  // namespace kevo::srv
