// The HTTP/1.x protocol of one connection, without the socket: bytes in, bytes out.
//
// A Session is fed what the peer sends and appends what is to be sent back; the transport
// (server/io/conversation.h, around a Session) only moves bytes. The same code therefore serves
// sockets, tests and fuzzers.
//
// Each request goes through these phases, in order:
//   head      its head is read (RequestParser), checked, its path cleaned and routed, and the
//             handler called, which answers at once or returns a reader for the body;
//   body      the handler's reader takes the body as it streams in, until it has answered;
//   answered  the answer is ready; it goes out at once, but after a chunked body, whose end
//             is awaited first;
//   draining  the answer is out, and the rest of the body is read and dropped (at most
//             kMaxDrainBytes past the kBodyPieceBytes piece of the body with which the answer
//             was complete, however the bytes arrived: beyond, the connection closes after the
//             answer);
// and then the next request's head, or closing: nothing more is read, and the connection
// closes once what is queued has been sent. A request the server refuses (400, 431, 501, 505)
// is answered and closes; a handler that fails closes the connection without an answer, and the
// failure is logged. Requests are answered in order, pipelined or not. Between requests a
// Session holds no buffer.
//
// A Session belongs to one connection and one thread. Beside its own members it uses one piece
// of state of its thread: the spare request states (thread_local in session.cpp). What a
// request holds while under way (its parser, the input carried between reads, its target,
// request and response) is a state taken from the spares of the thread the session runs on
// when a request begins, and put back there, ready for the next request, once the session is
// idle again; each thread keeps at most kKeptRequestStates, with buffers of at most
// kKeptBufferBytes. Per thread, so that taking one needs no lock; not per connection, so that an
// idle connection holds nothing, and a request mostly finds one ready.
#ifndef SERVER_HTTP_SESSION_H_
#define SERVER_HTTP_SESSION_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/http/http.h"
#include "server/http/request_parser.h"

namespace server {

struct RequestState;
struct Target;

class Session final : private RequestEvents {
 public:
  // `routes` must outlive the session; `peer` names the peer in Request::peer and in log lines.
  // `reading` is how its parsers read heads; tests compare the two.
  Session(std::span<const Route> routes, std::string peer,
          HeadReading reading = HeadReading::kCommonDirectly);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes bytes that arrived (at most kReadChunk: more at once may be refused as a chunk line
  // without end), appending to `out` what is to be sent. Returns false when the connection is to
  // be closed once `out` has been sent; no more input is wanted then. Stops early, keeping the
  // rest of the input, once `out` holds kMaxQueuedOutput bytes (see paused()).
  bool receive(std::string_view data, std::string& out);

  // The peer has closed its side. Appends any last answer to `out`; the connection is then closed.
  void receiveEof(std::string& out);

  // Reading from or writing to the peer failed with `why` (a reset): nothing more can be sent.
  // A handler that was reading the body fails with it; the connection is then closed.
  void receiveError(std::string_view why);

  // True when receive() stopped with input left over because its output passed
  // kMaxQueuedOutput: call receive() again, with no new data, once `out` has been sent.
  bool paused() const;

  // True between requests: nothing of a request is held.
  bool idle() const { return state_ == nullptr; }

 private:
  // The parser's events; each returns false to stop the parser.
  bool onHead() override;
  bool onBody(std::string_view bytes) override;
  bool onFinish() override;
  std::uint64_t undrained() const;

  bool process(std::string_view& input);
  bool advance();
  void refuseInput(std::string_view why, int headStatus);
  bool refuseHeld();
  void endBody(std::string_view readError);
  void emit(bool close);
  void refuse(int status);
  bool logFailureAndClose();
  std::optional<bool> readTarget(std::string_view method);
  Handler route(std::string_view path) const;
  void release();

  std::span<const Route> routes_;
  Handler rootRoute_;  // the handler of "/", the target of nearly every question
  std::string peer_;
  std::unique_ptr<RequestState> state_;
  HeadReading reading_;
};

}  // namespace server

#endif  // SERVER_HTTP_SESSION_H_
