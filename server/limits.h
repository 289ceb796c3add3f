// The limits that keep a connection's memory bounded, whatever a peer sends, and the bounds on
// what a worker keeps for reuse once a burst of connections has gone.
#ifndef SERVER_LIMITS_H_
#define SERVER_LIMITS_H_

#include <chrono>
#include <cstddef>

namespace server {

// The largest request head (request line and header fields); beyond, 431 and a close.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{1} << 20;
// What a connection holds of input not yet whole between reads (a head, or a chunk line) is kept
// in a buffer that grows with what has come and no further: up to kSmallHeldBytes, what nearly
// every head that comes in pieces fits in, doubling in the connection's own memory; beyond, in
// whole pages of its own mapping (as does a request line longer than kSmallHeldBytes, kept for
// the request). Those larger buffers of all connections together draw on one budget for the
// process, kHeldBytesBudget, so that peers that stall in long heads cannot hold the machine's
// memory: 64 heads at the full kMaxHeadBytes at once, more than real clients ever send together
// (a head past a few KiB is rare), and little beside the memory a busy service uses anyway.
// A head that would pass the budget is answered 431 and its connection closed, as a head over
// kMaxHeadBytes is: the peers already holding the budget keep it. Closing the oldest stalled head
// instead would make a worker end a connection that another worker's thread owns, and would let
// a flood of new long heads end a slow but honest one; refusing the newcomer needs no more than
// the count, and leaves every head of the common size (never charged) unaffected.
inline constexpr std::size_t kSmallHeldBytes = std::size_t{8} << 10;
inline constexpr std::size_t kHeldBytesBudget = std::size_t{64} << 20;
// After the answer, at most this much of an unread request body is read and dropped to keep the
// connection; a longer remainder closes the connection after the answer. It is counted from the
// end of the piece of the body with which the answer was complete: a handler's reader is given
// the body in pieces that end at multiples of kBodyPieceBytes, so that the count depends on the
// body alone, not on how the reads of either transport cut it.
inline constexpr std::size_t kMaxDrainBytes = std::size_t{256} << 10;
inline constexpr std::size_t kBodyPieceBytes = std::size_t{4} << 10;
static_assert((kBodyPieceBytes & (kBodyPieceBytes - 1)) == 0);
// A connection reads no more requests while this much of its answers waits to be sent, so that
// a peer that sends without reading cannot make the server hold answers without bound.
inline constexpr std::size_t kMaxQueuedOutput = std::size_t{256} << 10;
// The most a connection's session is given at once (beside a head in progress, it keeps no more
// than that): with epoll, how much is read from a socket at a time, into a buffer each worker
// thread keeps; with io_uring, the most of the bytes kept during a send handed over at once (a
// read itself fills one of the ring's buffers, kUringBufferBytes).
inline constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// A worker keeps its answers buffer between sends up to this size; a larger one is given back.
inline constexpr std::size_t kKeptOutputBytes = std::size_t{64} << 10;
// A worker keeps at most this many request states (the parser, the input carried between reads
// and the response of a request under way) for the next requests...
inline constexpr std::size_t kKeptRequestStates = 16;
// ... and in each, buffers of at most this size: one that a large request or answer grew is
// given back when its request ends.
inline constexpr std::size_t kKeptBufferBytes = std::size_t{4} << 10;
// With io_uring, each worker keeps a ring of this many read buffers of this size, which the
// kernel fills as bytes arrive: a connection holds one only while its bytes are handed over.
// (The count is the default of a setting, which tests make small to run out of buffers.)
inline constexpr unsigned kUringBufferCount = 256;
inline constexpr std::size_t kUringBufferBytes = std::size_t{4} << 10;
// A worker whose connections numbered at least this many gives the memory they held back to the
// system once half of them have gone.
inline constexpr std::size_t kTrimAfterConnections = 128;
// After its last answer a connection lingers this long at most, reading and dropping what the
// peer still sends (at most kMaxDrainBytes), so that closing does not reset the connection
// before the peer has read the answer.
inline constexpr std::chrono::milliseconds kLingerTime{1000};
// The io_uring transport ends lingers with one timer per worker, set at most this often: a
// linger lasts from kLingerTime to kLingerTime + kLingerTick.
inline constexpr std::chrono::milliseconds kLingerTick{50};
// On a stop signal, the answers already under way have this long to go out; the server checks
// this often whether any connection is left.
inline constexpr std::chrono::milliseconds kStopGraceTime{1000};
inline constexpr std::chrono::milliseconds kStopCheckInterval{10};
// TCP keep-alive: idle time before the first probe, and between probes, in seconds.
inline constexpr int kKeepAliveSeconds = 180;
// Descriptors that connections leave free for each worker's handler (see DescriptorReserve).
inline constexpr long kReservedDescriptorsPerWorker = 1;

}  // namespace server

#endif  // SERVER_LIMITS_H_
