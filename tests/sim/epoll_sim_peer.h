// The simulated peers of the epoll simulator, and the route they ask: each peer sends a few
// requests over one connection, in pieces, reads the answers at its own pace, and ends as its
// plan says (its end after the answers, its end right after its requests, a close or a reset at
// a point the seed picks). Its checker holds the answers to what it asked: every answer must
// come whole and in order, except that a peer which closed or reset early may see them cut.
//
// Everything here belongs to the thread that runs the World.
#ifndef TESTS_SIM_EPOLL_SIM_PEER_H_
#define TESTS_SIM_EPOLL_SIM_PEER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http.h"
#include "tests/sim/epoll_sim.h"

namespace sim {

// The routes the simulated server serves: "/gen?<length>.<tag>" answers a body of `length`
// bytes that depends on `tag`.
std::span<const server::Route> routes();
// That body.
std::string body(std::size_t length, std::size_t tag);

class Peer {
 public:
  enum class End : std::uint8_t {
    kAfterAnswers,   // closes once every answer has come
    kAfterRequests,  // shuts its side once its requests are out, reads on to the server's end
    kCloseEarly,     // closes at a point the seed picks
    kResetEarly,     // resets at a point the seed picks
  };

  // A peer of connection `socket`, its requests and its end drawn from the World's seed.
  Peer(World& world, std::size_t socket, std::size_t tag);

  // One thing the peer does, if it has anything left to do: sends a piece, reads some, or
  // ends. False when it has nothing to do now.
  bool act();
  bool done() const { return done_; }
  // The first fault of the answers seen so far (empty when none): an answer out of order,
  // wrong, or (once done, unless it ended early) missing.
  const std::string& fault() const { return fault_; }
  std::string describe() const;

 private:
  World::Socket& socket() { return world_.socket(socket_); }
  void send();
  void read();
  void finish();
  void check();

  World& world_;
  std::size_t socket_;
  End end_;
  std::string requests_;
  std::size_t sent_ = 0;
  std::vector<std::string> expected_;  // bodies, up to the answer after which the server closes
  std::string received_;
  std::size_t checkedUpTo_ = 0;  // of received_: whole answers checked
  std::size_t answers_ = 0;
  bool sawEnd_ = false;
  bool early_ = false;  // ended before its answers: they may be cut
  bool done_ = false;
  std::string fault_;
};

}  // namespace sim

#endif  // TESTS_SIM_EPOLL_SIM_PEER_H_
