#include "kevoproxy/server/rewrite_admission.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kevo::srv {
namespace {

namespace asio = boost::asio;

// Runs what is ready on the loop (which stops whenever it runs out of work).
void runReady(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Bodies entering one admission, each on the loop given; their tickets kept by
// index until released.
struct Entrants {
  RewriteAdmission admission{100};
  std::vector<RewriteAdmission::Ticket> tickets = std::vector<RewriteAdmission::Ticket>(8);
  std::vector<int> admitted;  // in the order they got in

  void enter(asio::io_context& io, int i, size_t bytes) {
    asio::co_spawn(
        io,
        [this, i, bytes]() -> asio::awaitable<void> {
          tickets[i] = co_await admission.enter(bytes);
          admitted.push_back(i);
        },
        asio::detached);
  }
};

TEST(RewriteAdmission, AdmitsUpToTheCapThenInArrivalOrder) {
  asio::io_context io;
  Entrants e;
  e.enter(io, 0, 60);
  e.enter(io, 1, 40);
  e.enter(io, 2, 50);
  e.enter(io, 3, 10);  // would fit beside 0 and 1 no more than 2 does: waits behind it
  runReady(io);
  EXPECT_EQ(e.admitted, (std::vector<int>{0, 1}));
  EXPECT_EQ(e.admission.heldBytes(), 100u);
  EXPECT_EQ(e.admission.waiting(), 2u);

  e.tickets[0].release();
  runReady(io);
  EXPECT_EQ(e.admitted, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(e.admission.heldBytes(), 100u);

  for (auto& t : e.tickets) t.release();
  EXPECT_EQ(e.admission.heldBytes(), 0u);
}

TEST(RewriteAdmission, ABodyLargerThanTheCapGetsInAlone) {
  asio::io_context io;
  Entrants e;
  e.enter(io, 0, 500);
  e.enter(io, 1, 1);
  runReady(io);
  EXPECT_EQ(e.admitted, (std::vector<int>{0}));
  e.tickets[0].release();
  runReady(io);
  EXPECT_EQ(e.admitted, (std::vector<int>{0, 1}));
  // A moved ticket gives its bytes back once.
  RewriteAdmission::Ticket moved = std::move(e.tickets[1]);
  e.tickets[1].release();
  EXPECT_EQ(e.admission.heldBytes(), 1u);
  moved.release();
  EXPECT_EQ(e.admission.heldBytes(), 0u);
}

// A connection's loop that stops while its body waits (the server shutting down)
// leaves nothing behind: the wait leaves the queue, or gives back what it was
// granted before it could resume.
TEST(RewriteAdmission, AWaitDestroyedGivesBackItsPlace) {
  asio::io_context io;
  Entrants e;
  e.enter(io, 0, 100);
  runReady(io);

  auto gone = std::make_unique<asio::io_context>();
  e.enter(*gone, 1, 50);
  runReady(*gone);
  e.enter(io, 2, 50);
  runReady(io);
  EXPECT_EQ(e.admission.waiting(), 2u);
  gone.reset();  // waiting: out of the queue
  EXPECT_EQ(e.admission.waiting(), 1u);

  gone = std::make_unique<asio::io_context>();
  e.enter(*gone, 3, 50);
  runReady(*gone);
  e.tickets[0].release();  // 2 and 3 are granted; 3's loop never resumes it
  EXPECT_EQ(e.admission.heldBytes(), 100u);
  gone.reset();
  EXPECT_EQ(e.admission.heldBytes(), 50u);
  runReady(io);
  EXPECT_EQ(e.admitted, (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace kevo::srv
