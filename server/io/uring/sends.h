// The io_uring worker's sends: the order of a batch's answers, the send requests and their
// completions, and the worker's spare answer strings. Part of Worker (worker.h), on its thread.
//
// A batch's answers go out at its end, in the batch's order of sends: a connection takes its
// place in that order when its answer is ready or when its last answer has gone, whichever
// comes first, and keeps it for the batch.
#ifndef SERVER_IO_URING_SENDS_H_
#define SERVER_IO_URING_SENDS_H_

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "server/io/uring/worker.h"

namespace server::uring {

// A send goes out at the end of the batch, in the batch's order of sends (see placeInOrder).
template <class K>
[[gnu::always_inline]] inline void Worker<K>::submitSend(Connection& c) {
  c.sending = true;
  placeInOrder(c);
}

// So a connection whose next question comes in the batch after its answer went keeps the place
// of that answer: the answers to a steady set of peers go out in the same order batch after
// batch, not in the order their questions came. A client's thread then finds several of its
// answers at each wakeup instead of one, and sleeps less often per request (measured in
// docs/performance.md, against answers sent as soon as each was ready).
template <class K>
[[gnu::always_inline]] inline void Worker<K>::placeInOrder(Connection& c) {
  if (c.placed) return;
  c.placed = true;
  sendOrder_.emplace_back(c);
}

// A connection with a place is sending only if its send is due: sends are asked for here alone,
// and one placed as its send completed was not sending then.
template <class K>
[[gnu::always_inline]] inline void Worker<K>::submitDueSends() {
  for (Hold& c : sendOrder_) {
    c->placed = false;
    if (c->sending && !c->closed()) prepareSend(*c);
  }
  sendOrder_.clear();  // a closed connection that nothing else holds is freed here
}

// The connection's last answers are held back (MSG_MORE) until its sending side is shut just
// after (linger or finish), so that they leave in one segment with the end. A send never waits
// in the kernel (MSG_DONTWAIT; see onSend).
template <class K>
[[gnu::always_inline]] inline void Worker<K>::prepareSend(Connection& c) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (c.conversation.endsAfterSend() ? MSG_MORE : 0);
  ring_.send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, flags, Data::of(Hold(c), kSend));
}

// A send that found no room waits for it here, through the ring. Left to wait in the kernel, a
// send woken without room (by the peer's end arriving, say) goes on in a kernel thread of the
// ring's, blocked there for as long as the peer does not read: a thread for each such peer, and
// none for the others once a thread limit is reached. (The kernel's sends through the ring take
// nothing from a socket's O_NONBLOCK: only MSG_DONTWAIT keeps them from waiting.) A send that a
// signal interrupted (a stop and continue of the process) is sent again. Either way the answer
// goes on whole.
template <class K>
inline void Worker<K>::onSend(Hold c, int res) {
  c->sending = false;
  if (c->closed()) return;
  if (res == -EAGAIN) return waitForRoom(std::move(c));
  if (res == -EINTR) return submitSend(*c);
  if (res < 0) return perform(*c, c->conversation.failed("write: " + systemText(-res)));
  c->sent += static_cast<std::size_t>(res);
  if (c->sent < c->out.size()) return submitSend(*c);
  const Step step = c->conversation.sent(c->out);
  if (step != Step::kSend) keepSpareOutput(*c);
  placeInOrder(*c);
  perform(*c, step);
}

// The connection is sending while it waits (what it reads meanwhile waits for the answer).
template <class K>
inline void Worker<K>::waitForRoom(Hold c) {
  c->sending = true;
  const int fd = c->fd;
  ring_.poll(fd, POLLOUT, Data::of(std::move(c), kWritable));
}

template <class K>
inline void Worker<K>::onWritable(Hold c) {
  if (!c->closed()) submitSend(*c);  // a failed socket's send fails with its error
}

// Answers are written into a string of the worker's while they are on their way, so that an
// idle connection holds none. An empty string still has room for a few bytes in itself: one
// with no more than that holds no block.
template <class K>
[[gnu::always_inline]] inline void Worker<K>::takeSpareOutput(Connection& c) {
  if (c.out.capacity() <= kInPlaceBytes && !spareOutputs_.empty()) {
    c.out = std::move(spareOutputs_.back());
    spareOutputs_.pop_back();
    spareOutputBytes_ -= c.out.capacity();
  }
  c.out.clear();
}

template <class K>
[[gnu::always_inline]] inline void Worker<K>::keepSpareOutput(Connection& c) {
  const std::size_t room = c.out.capacity();
  if (room > kInPlaceBytes && room <= kKeptOutputBytes &&
      spareOutputBytes_ + room <= kSpareOutputBytes) {
    spareOutputBytes_ += room;
    spareOutputs_.push_back(std::move(c.out));
  }
  std::string().swap(c.out);
}

}  // namespace server::uring

#endif  // SERVER_IO_URING_SENDS_H_
