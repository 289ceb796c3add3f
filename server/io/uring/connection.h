// One connection of the io_uring transport, what its requests carry through the ring, and the
// queue of lingering connections. Everything here belongs to the worker thread that serves the
// connection.
//
// A connection's reads are one multishot request, asked for once and kept while the
// conversation reads on; at most one send is in flight. Bytes that come during a send wait in
// `early` until it has gone, and the reads are cancelled then (asked for again once the
// conversation reads on), so that a peer that sends without reading is held back by its
// socket's window, not by memory of ours. What comes before the cancel is bounded by the
// worker's read buffers: each completion takes one, and they go back only as their completions
// are handled, so one batch brings at most kUringBufferCount of them (1 MiB, as much as a head
// may hold).
//
// Its lifetime is server/io/lifetime.h's: whatever stores its address is a Hold<Connection> —
// each request in flight on the ring that names it (its reads, its send), its place on the list
// of reads waiting for a buffer, its place in the order of the batch's sends, the links of the
// queue of lingering connections. A request's Hold travels through the ring as its user data
// (UserData::of, from Hold::release()) and is adopted again with the request's last completion;
// a multishot request's other completions are handled under the Hold still in flight. Closing
// (Worker::finish) ends what is in flight; the Hold that lets go last deletes it.
#ifndef SERVER_IO_URING_CONNECTION_H_
#define SERVER_IO_URING_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "server/io/connection_count.h"
#include "server/io/conversation.h"
#include "server/io/lifetime.h"

namespace server::uring {

// What a completion is about: the low four bits of its user data. For the tags of a connection
// the rest is the connection's address (the allocator aligns to 16 bytes); for the others it
// carries what the tag says.
enum Tag : std::uint64_t {
  kIgnored = 0,        // a request whose completion needs nothing (a cancel)
  kRecv = 1,           // bytes, the peer's end, or a failed read
  kSend = 2,           // an answer (or part of it) sent
  kLingersDue = 3,     // the first lingering connection may have lingered long enough
  kAccept = 4,         // a connection accepted, or accepting failed
  kAcceptRetry = 5,    // the back-off after a failed accept is over
  kStopAccepting = 6,  // a stop signal came: this worker stops accepting
  kHandover = 7,    // a connection handed over by the worker that accepted it; `res` is its socket
  kHandedOver = 8,  // the handing over was sent (see HandedOver)
  kStop = 9,        // serving ends
  kSignal = 10,     // a stop signal came
  kStopCheck = 11,  // time to see whether a stopping server may end
  kWritable = 12,   // a socket whose send found no room has room again
};
inline constexpr std::uint64_t kTagBits = 0xf;
static_assert(alignof(std::max_align_t) >= 16);

inline Tag tagOf(std::uint64_t data) { return static_cast<Tag>(data & kTagBits); }

// Bytes that came while an answer was on its way, and the end that followed them, if any: the
// conversation takes them once the answer has gone, before anything that comes after.
struct Early {
  static constexpr int kNoEnd = 1;  // an end is 0 (the peer's) or -errno (a failed read)
  std::string bytes;
  std::size_t taken = 0;  // of `bytes`, by the conversation
  // Bytes that came during the connection's last answers: after them it only lingers, reading
  // and dropping, or closes, so they are counted, not kept (a peer refused for an over-long head
  // would otherwise have the rest of it held here, outside the budget of held heads).
  std::size_t dropped = 0;
  int end = kNoEnd;
};

template <class K>
struct Connection : Held<Connection<K>> {
  Connection(int socket, std::string peer, std::span<const Route> routes, ConnectionCount& counted)
      : fd(socket), conversation(routes, std::move(peer)), count(counted) {
    count.started();
  }
  ~Connection() { count.ended(); }

  int fd;
  Conversation conversation;
  ConnectionCount& count;
  std::string out;  // answers on their way: the kernel reads them until the send completes
  std::size_t sent = 0;
  std::unique_ptr<Early> early;  // only while an answer is on its way
  bool reading = false;          // the reads are in flight
  bool stopAsked = false;        // and asked to be cancelled
  bool sending = false;          // a send is in flight, or due at the end of the batch
  bool placed = false;           // it has a place in the batch's order of sends
  // While it lingers: its place in the worker's LingerQueue, and when its linger ends.
  Hold<Connection> older;
  Hold<Connection> newer;
  typename K::Clock::time_point lingerEnd{};
};

// The user data of a connection's requests: its address and the request's tag.
template <class C>
struct UserData {
  // A request about to be submitted, which takes `c` with it.
  static std::uint64_t of(Hold<C> c, Tag tag) {
    return reinterpret_cast<std::uintptr_t>(std::move(c).release()) | tag;
  }
  // The user data that a request of `c` with `tag` carries (to cancel it).
  static std::uint64_t named(const C& c, Tag tag) {
    return reinterpret_cast<std::uintptr_t>(&c) | tag;
  }
  // The connection of a completion, whose Hold is still in flight (a multishot request's that
  // goes on) or is to be adopted (Hold::adopt).
  static C* connection(std::uint64_t data) { return reinterpret_cast<C*>(data & ~kTagBits); }
};

// The connections that linger on one worker, oldest first: every linger lasts as long, so the
// first is always the next to end. A connection leaves the queue when it closes. Each link is a
// Hold.
template <class C>
class LingerQueue {
 public:
  bool empty() const { return !first_; }
  C& first() const { return *first_; }

  void push(C& c) {
    if (last_) {
      c.older = Hold<C>(*last_);
      last_->newer = Hold<C>(c);
    } else {
      first_ = Hold<C>(c);
    }
    last_ = Hold<C>(c);
  }
  // The caller holds `c`.
  void remove(C& c) {
    Hold<C> older = std::move(c.older);
    Hold<C> newer = std::move(c.newer);
    (older ? older->newer : first_) = newer ? Hold<C>(*newer) : Hold<C>();
    (newer ? newer->older : last_) = std::move(older);
  }

 private:
  Hold<C> first_;
  Hold<C> last_;
};

}  // namespace server::uring

#endif  // SERVER_IO_URING_CONNECTION_H_
