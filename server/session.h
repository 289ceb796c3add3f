// The HTTP/1.x protocol of one connection, without the socket: bytes in, bytes out.
//
// A Session is fed what the peer sends and appends what is to be sent back; the connection loop
// (server.cpp) only moves bytes. The same code therefore serves sockets, tests and fuzzers.
//
// It parses each request head with Beast's parser, cleans and routes the path, calls the handler,
// streams the body to the handler's reader, and frames the answer: status line, the handler's
// fields, Content-Type (sniffed when the handler set none), Content-Length, Date and Connection.
// Requests are answered in order, pipelined or not. Between requests a Session holds no buffer.
//
// A Session belongs to one connection and one thread.
#ifndef SERVER_SESSION_H_
#define SERVER_SESSION_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/http.h"

namespace server {

struct RequestState;
struct Target;

class Session {
 public:
  // `routes` must outlive the session; `peer` names the peer in Request::peer and in log lines.
  Session(std::span<const Route> routes, std::string peer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes bytes that arrived, appending to `out` what is to be sent. Returns false when the
  // connection is to be closed once `out` has been sent; no more input is wanted then. Stops
  // early, keeping the rest of the input, once `out` holds kMaxQueuedOutput bytes (see paused()).
  bool receive(std::string_view data, std::string& out);

  // The peer has closed its side. Appends any last answer to `out`; the connection is then closed.
  void receiveEof(std::string& out);

  // True when receive() stopped with input left over because its output passed
  // kMaxQueuedOutput: call receive() again, with no new data, once `out` has been sent.
  bool paused() const;

  // True between requests: nothing of a request is held.
  bool idle() const { return state_ == nullptr; }

 private:
  friend class RequestParser;

  bool process(std::string_view& data, std::string& out);
  void onHead(std::string& out);
  void onBody(std::string_view bytes);
  void onFinish();
  bool afterPut(std::string& out);
  void emit(std::string& out, bool close);
  void answerError(std::string& out, int status);
  void logFailure();
  Handler route(const Target& target) const;
  void release();

  std::span<const Route> routes_;
  std::string peer_;
  std::unique_ptr<RequestState> state_;
};

}  // namespace server

#endif  // SERVER_SESSION_H_
