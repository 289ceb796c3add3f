// The state of one request under way in a Session (session.h), shared by the two files that
// implement the Session: session.cpp, a connection's input and the phases of its requests, and
// session_request.cpp, a request's head and body as its parser reports them. Not part of the
// interface.
//
// A RequestState belongs to the session that took it, on that session's thread; between
// requests it waits among its thread's spares (session.h).
#ifndef SERVER_HTTP_SESSION_STATE_H_
#define SERVER_HTTP_SESSION_STATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/http/held_input.h"
#include "server/http/http.h"
#include "server/http/path.h"
#include "server/http/request_parser.h"

namespace server {

// Where a request stands; session.h describes each phase.
enum class Phase : std::uint8_t { kHead, kBody, kAnswered, kDraining, kClosing };

// Everything a session holds while a request is under way.
struct RequestState {
  std::optional<RequestParser> parser;
  // Received bytes the parser has not consumed yet (a partial head or chunk line). While it is
  // not empty, the input being parsed is a suffix of it.
  HeldInput carry;
  // The request as the handler saw it, and the target its views point into: both live as long
  // as the request, so that a body reader may keep them.
  Target target;
  Request request;
  Response response;
  std::unique_ptr<BodyReader> reader;  // in the body phase
  std::string* out = nullptr;          // where the current call appends
  std::uint64_t bodySeen = 0;          // body bytes the parser has handed over
  std::uint64_t answeredAt = 0;        // the end of the body piece with which the reader answered
  Phase phase = Phase::kHead;
  bool sentContinue = false;
  bool isHead = false;
  bool keepAlive = true;
  bool paused = false;  // input is left in `carry` until the output so far has been sent
  RequestState* nextSpare = nullptr;  // while kept for a later request (SpareStates)

  // Ready for the next request of the connection; the carried input stays.
  void next() {
    parser.reset();
    reader.reset();
    response.clear();
    bodySeen = answeredAt = 0;
    phase = Phase::kHead;
    sentContinue = isHead = false;
    keepAlive = true;
  }
};

}  // namespace server

#endif  // SERVER_HTTP_SESSION_STATE_H_
