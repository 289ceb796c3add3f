// The policy of one connection, without the socket: what the transport does next.
//
// A Conversation wraps the connection's Session and, on each event the transport reports (bytes
// received, the answers sent, the peer's end, a failure), says the next step: read, send the
// answers, linger, or close. What follows an answer (read on, linger or close), the paused
// session (its requests received already come before new bytes), the linger with its drain
// budget: all of it is here, once, and each transport maps the steps to its system calls.
//
// The answers buffer is the transport's: it passes one to the events that may answer, and sends
// what the step kSend leaves in it. A Conversation belongs to one connection and one thread.
#ifndef SERVER_IO_CONVERSATION_H_
#define SERVER_IO_CONVERSATION_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/check.h"
#include "server/http/session.h"
#include "server/limits.h"

namespace server {

class Conversation {
 public:
  enum class Step : std::uint8_t {
    kRead,    // ask for the next bytes: then received(), ended() or failed()
    kSend,    // send the whole answers buffer: then sent(), or failed()
    kLinger,  // shut the sending side, and read on: the bytes go to received() as before, the
              // peer's end to ended(); close once kLingerTime has passed
    kClose,   // close the connection now
  };

  Conversation(std::span<const Route> routes, std::string peer)
      : session_(routes, std::move(peer)) {}

  // Bytes arrived, at most kReadChunk; answers are appended to `out` (empty on the call).
  Step received(std::string_view bytes, std::string& out) {
    if (lingering_) return drained(bytes.size());
    return answered(session_.receive(bytes, out), out);
  }

  // `n` bytes arrived while the connection lingers, which the transport counted and did not keep
  // (bytes that come during the connection's last answers are only ever dropped). REQUIRES:
  // lingering().
  Step dropped(std::size_t n) {
    TICTACTOE_CHECK(lingering_);
    return drained(n);
  }

  // The answers buffer has been sent whole; it may be filled again for a kSend.
  Step sent(std::string& out) {
    switch (after_) {
      case After::kRead:
        if (session_.paused()) {  // requests received already come before new bytes
          out.clear();
          return answered(session_.receive({}, out), out);
        }
        return Step::kRead;
      case After::kLinger:
        return linger();
      case After::kClose:
        break;
    }
    return Step::kClose;
  }

  // The peer has closed its side: a last answer, if any, goes to `out` (empty on the call).
  Step ended(std::string& out) {
    if (lingering_) return Step::kClose;
    session_.receiveEof(out);
    if (out.empty()) return Step::kClose;
    after_ = After::kClose;
    return Step::kSend;
  }

  // Reading or writing failed with `why`, as "read: <reason>" or "write: <reason>".
  Step failed(std::string_view why) {
    if (!lingering_) session_.receiveError(why);
    return Step::kClose;
  }

  bool lingering() const { return lingering_; }
  // Whether the answers of the step kSend are the connection's last: it lingers or closes once
  // they have gone.
  bool endsAfterSend() const { return after_ != After::kRead; }

 private:
  enum class After : std::uint8_t { kRead, kLinger, kClose };

  // What follows the session's answers: send them, then read on or linger.
  Step answered(bool keep, const std::string& out) {
    if (!out.empty()) {
      after_ = keep ? After::kRead : After::kLinger;
      return Step::kSend;
    }
    return keep ? Step::kRead : linger();
  }

  Step linger() {
    lingering_ = true;
    return Step::kLinger;
  }

  // While lingering: at most kMaxDrainBytes are read and dropped.
  Step drained(std::size_t n) {
    dropped_ += n;
    return dropped_ > kMaxDrainBytes ? Step::kClose : Step::kRead;
  }

  Session session_;
  std::size_t dropped_ = 0;  // bytes read and dropped while lingering
  After after_ = After::kRead;
  bool lingering_ = false;
};

}  // namespace server

#endif  // SERVER_IO_CONVERSATION_H_
