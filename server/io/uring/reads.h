// The io_uring worker's reads: a connection's multishot receive, the bytes and the end that
// come while an answer is on its way, and the reads that found every buffer taken. Part of
// Worker (worker.h), on its thread.
#ifndef SERVER_IO_URING_READS_H_
#define SERVER_IO_URING_READS_H_

#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "server/io/uring/worker.h"

namespace server::uring {

// The conversation reads on: bytes that came during the send first, else the reads that are in
// flight, else new ones.
template <class K>
inline void Worker<K>::read(Connection& c) {
  if (c.early) return takeEarly(c);
  if (c.reading) return;
  c.reading = true;
  ring_.reads(c.fd, Data::of(Hold(c), kRecv));
}

// Reads that found every buffer taken wait on a list (each place a Hold) and ask again after
// the batch: as many as buffers came back during it, and at least one, oldest first. So a burst
// costs a retry per buffer returned, not one per waiting read on every batch, and the list
// always moves.
template <class K>
[[gnu::always_inline]] inline void Worker<K>::retryStarved() {
  std::size_t retries = std::max<std::size_t>(ring_.takeGivenBack(), 1);
  while (retries > 0 && !starved_.empty()) {
    const Hold waiting = std::move(starved_.front());
    starved_.pop_front();
    if (waiting->closed()) continue;  // let go here, and freed if nothing else holds it
    read(*waiting);
    --retries;
  }
}

// A completion of the reads: bytes, the end, or a failure. The last one brings the request's
// Hold back; the others are handled under it, still in flight.
template <class K>
inline void Worker<K>::onRecv(Connection& conn, int res, unsigned flags) {
  if ((flags & IORING_CQE_F_MORE) != 0) return received(conn, res, flags, false);
  const Hold c = Hold::adopt(&conn);  // the connection outlives what follows
  conn.reading = conn.stopAsked = false;
  received(conn, res, flags, true);
}

template <class K>
inline void Worker<K>::received(Connection& conn, int res, unsigned flags, bool last) {
  const bool hasBuffer = (flags & IORING_CQE_F_BUFFER) != 0;
  const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
  if (conn.closed()) {
    if (hasBuffer) ring_.giveBack(id);
    return;
  }
  if (res == -ENOBUFS || res == -ECANCELED) {
    if (!last || conn.sending) return;         // read() asks again once the answer has gone
    if (res == -ECANCELED) return read(conn);  // cancelled during a send that has gone since
    starved_.emplace_back(conn);
    return;
  }
  if (conn.sending) return keepEarly(conn, res, id);
  if (res <= 0) return endReading(conn, res);
  takeSpareOutput(conn);
  // The conversation keeps a copy of what it still needs: the buffer goes back at once.
  const Step step = conn.conversation.received(ring_.bytes(id, res), conn.out);
  ring_.giveBack(id);
  perform(conn, step);
}

// Bytes, or the end, during a send: kept for after it, and the reads cancelled.
template <class K>
inline void Worker<K>::keepEarly(Connection& c, int res, unsigned id) {
  if (!c.early) c.early = std::make_unique<Early>();
  if (res <= 0) {
    c.early->end = res;
    return;
  }
  if (c.conversation.endsAfterSend()) {
    c.early->dropped += static_cast<std::size_t>(res);
  } else {
    c.early->bytes.append(ring_.bytes(id, res));
  }
  ring_.giveBack(id);
  if (c.reading && !c.stopAsked) {
    c.stopAsked = true;
    ring_.cancel(Data::named(c, kRecv), kIgnored);
  }
}

// What came during the send, in order: its bytes, as a read would take them (at most
// kReadChunk at a time, and the next once the answers to these have gone), those it dropped,
// then its end.
template <class K>
inline void Worker<K>::takeEarly(Connection& c) {
  Early& early = *c.early;
  if (early.taken == early.bytes.size()) {
    if (early.dropped > 0)
      return perform(c, c.conversation.dropped(std::exchange(early.dropped, 0)));
    const int end = early.end;
    c.early.reset();
    return end == Early::kNoEnd ? read(c) : endReading(c, end);
  }
  const std::size_t n = std::min(kReadChunk, early.bytes.size() - early.taken);
  const std::string_view piece(early.bytes.data() + early.taken, n);
  early.taken += n;
  takeSpareOutput(c);
  // The conversation keeps a copy of what it still needs; `early` is left as it is meanwhile.
  perform(c, c.conversation.received(piece, c.out));
}

// The reads end: the peer's end (0), or a failed read (-errno).
template <class K>
inline void Worker<K>::endReading(Connection& c, int res) {
  if (res < 0) return perform(c, c.conversation.failed("read: " + systemText(-res)));
  takeSpareOutput(c);
  perform(c, c.conversation.ended(c.out));
}

}  // namespace server::uring

#endif  // SERVER_IO_URING_READS_H_
