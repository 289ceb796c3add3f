// The simulated peers, transport-independent: each one asks questions of the program's own
// routes (the bot's init and play-turn questions, page GETs) over one Link (tests/sim/world.h),
// by a script drawn from the seed: how many requests, how many it pipelines, the pieces it
// writes and reads (a slow reader reads little and seldom), and how it ends (its end after its
// requests, a close after the answers, a close or a reset at a point the seed picks, or a last
// request after which the server closes).
//
// Each peer checks what it receives after every step: the answers must be exactly the bytes a
// real Session produces for its requests (expectedAnswers, computed by feeding the same
// requests to a Session directly), whole and in order; only a connection that was reset, or a
// peer that closed before its answers, may see them cut short (what it saw must still be their
// beginning).
//
// Single-threaded, as world.h. The interface is stable: later needs add to it.
#ifndef TESTS_SIM_PEERS_H_
#define TESTS_SIM_PEERS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/http/http.h"
#include "tests/sim/world.h"

namespace sim {

// The program's routes ("/arena" the page, every other path the bot's questions). The page is
// read from the working directory (FixedPage).
std::span<const server::Route> routes();

// The page the simulators serve: one of their own, so that what a seed's run does (every draw
// after a page's answer follows its sends) stays the same when the shipped page changes. While
// it lives, the working directory is a new temporary one holding it as arena.html; its end
// goes back to the one before and removes it. Its bytes are HTML, as the shipped page's, and
// each line names its place, so that no piece of it looks like another.
class FixedPage {
 public:
  // Larger than the shipped page: its answer takes many sends to a small window.
  static constexpr std::size_t kBytes = 192 << 10;

  explicit FixedPage(std::size_t bytes = kBytes);
  ~FixedPage();
  FixedPage(const FixedPage&) = delete;
  FixedPage& operator=(const FixedPage&) = delete;

  // "" or why the page or its directory could not be made.
  const std::string& error() const { return error_; }

 private:
  std::string before_;
  std::string directory_;
  std::string error_;
};

// How a peer ends.
enum class End : std::uint8_t {
  kHalfClose,          // shuts its side once its requests are out; reads on to the server's end
  kCloseAfterAnswers,  // closes once every answer has come
  kServerCloses,       // its last request makes the server close (Connection: close, or refused)
  kCloseEarly,         // closes after `earlyAfter` of its steps
  kResetEarly,         // resets after `earlyAfter` of its steps
};

// What a peer does, drawn from a seed.
struct Script {
  std::vector<std::string> requests;  // each one request's bytes
  End end = End::kHalfClose;
  std::size_t pipeline = 1;       // requests sent before it waits for their answers
  std::size_t writePiece = 1;     // the most it writes at once
  std::size_t readPiece = 1;      // the most it reads at once
  unsigned idlePercent = 0;       // of its steps, those in which it does nothing (a slow peer)
  std::size_t earlyAfter = 0;     // for kCloseEarly and kResetEarly
  std::size_t sendWindow = 0;     // its stream's window to the server
  std::size_t receiveWindow = 0;  // the server's stream's window to it
  bool closesAtEnd = true;        // it closes once it has seen the server's end (else the
                                  // server's linger ends the connection)

  // A script of at most `maxRequests` requests; `slow` makes slow readers and small windows
  // likelier.
  static Script draw(Random& random, std::size_t maxRequests, bool slow);
  std::string describe() const;
};

// What a peer must receive: the bytes a Session produces for `requests`, fed in order (and the
// peer's end after them, when `peerEnds`), and where each answer ends in them.
struct Expected {
  std::string bytes;
  std::vector<std::size_t> answerEnds;  // one per request answered before the server closes
  bool serverCloses = false;            // the Session closes after the last of them
};
Expected expectedAnswers(std::span<const server::Route> routes, const std::string& peerName,
                         const std::vector<std::string>& requests, bool peerEnds);

class Peer {
 public:
  // A peer on `link` (which must outlive it), named `peerName` as the server's peer name
  // gives it. Sets the link's windows from the script.
  Peer(Link& link, Script script, const std::string& peerName);

  // One step, if it has one to take now: writes a piece, reads some, or ends. False when it has
  // nothing to do until the server does something.
  bool act(Random& random);
  bool done() const { return done_; }
  // The first fault in what it received (empty when none): bytes that are not the answers'
  // beginning, or (once done, unless cut short as the header says) answers missing.
  const std::string& fault() const { return fault_; }
  // Whether it has all its answers.
  bool answered() const { return received_.size() == expected_.bytes.size(); }
  // How far it has come: the bytes it wrote and received, and its end. It only grows, and its
  // script bounds it, so a run in which it stands still for long is one that spins.
  std::size_t progress() const { return written_ + received_.size() + (done_ ? 1U : 0U); }
  const Script& script() const { return script_; }
  std::string describe() const;

 private:
  bool canWrite() const;
  void write(Random& random);
  void read(Random& random);
  void finish(bool early);
  void check();

  Link& link_;
  Script script_;
  Expected expected_;
  std::string wire_;  // every request's bytes, in order
  std::size_t written_ = 0;
  std::string received_;
  std::size_t steps_ = 0;
  bool shut_ = false;
  bool cut_ = false;  // it ended early, or the connection was reset: answers may be cut
  bool done_ = false;
  std::string fault_;
};

}  // namespace sim

#endif  // TESTS_SIM_PEERS_H_
