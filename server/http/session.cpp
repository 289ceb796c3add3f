#include "server/http/session.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/log.h"
#include "server/http/framing.h"
#include "server/http/held_input.h"
#include "server/http/request_parser.h"
#include "server/http/session_state.h"
#include "server/limits.h"

// A connection's input and the phases of its requests; a request's head and body, as its
// parser reports them, are session_request.cpp's.

namespace server {

namespace http = boost::beast::http;

namespace {

// The request states this thread keeps for its next requests, at most kKeptRequestStates, each
// ready for a request (session.h says why they are per thread). Freed when the thread ends.
class SpareStates {
 public:
  SpareStates() = default;
  SpareStates(const SpareStates&) = delete;
  SpareStates& operator=(const SpareStates&) = delete;
  ~SpareStates() {
    while (first_ != nullptr) delete std::exchange(first_, first_->nextSpare);
  }

  std::unique_ptr<RequestState> take() {
    if (first_ == nullptr) return std::make_unique<RequestState>();
    --count_;
    return std::unique_ptr<RequestState>(std::exchange(first_, first_->nextSpare));
  }

  void keep(std::unique_ptr<RequestState> state) {
    if (count_ == kKeptRequestStates) return;
    ++count_;
    state->nextSpare = first_;
    first_ = state.release();
  }

 private:
  RequestState* first_ = nullptr;
  std::size_t count_ = 0;
};

thread_local SpareStates spareStates;

// The log line of a failed request: what failed, and the trace of where.
void logFailure(std::string_view peer, const Response& w) {
  std::string line = "http: panic serving ";
  line.append(peer).append(": ").append(w.failure()).append("\n    in ").append(w.failedIn());
  base::logLine(line);
}

}  // namespace

Session::Session(std::span<const Route> routes, std::string peer, HeadReading reading)
    : routes_(routes), rootRoute_(route("/")), peer_(std::move(peer)), reading_(reading) {}

Session::~Session() { release(); }

void Session::release() {
  if (!state_) return;
  RequestState& st = *state_;
  if (st.parser || st.phase != Phase::kHead) st.next();  // else it was made ready on its end
  st.paused = false;
  st.carry.clear();
  spareStates.keep(std::move(state_));
}

bool Session::paused() const { return state_ && state_->paused; }

bool Session::receive(std::string_view data, std::string& out) {
  if (!state_) state_ = spareStates.take();
  RequestState& st = *state_;
  st.out = &out;
  st.paused = false;
  std::string_view input = data;
  if (!st.carry.empty()) {
    if (!st.carry.append(data)) return refuseHeld();
    input = st.carry.view();
  }
  if (!process(input)) {
    release();
    return false;
  }
  if (input.empty()) {
    st.carry.clear();
  } else if (!st.carry.empty()) {
    st.carry.keepLast(input.size());
  } else if (!st.carry.append(input, st.paused)) {  // paused: complete requests, soon read
    return refuseHeld();
  }
  if (st.carry.size() > kMaxHeadBytes + kReadChunk) {  // a chunk line without end
    refuseInput("a chunk line without end", 400);
    logFailureAndClose();
    release();
    return false;
  }
  if (!st.parser && st.carry.empty()) release();
  return true;
}

// Input that cannot be held within the budget of held bytes: a head not yet whole is refused with
// 431, as one over its limit is; a chunk line not yet whole ends the request as one without end.
bool Session::refuseHeld() {
  refuseInput("a chunk line past the server's budget for held input", 431);
  logFailureAndClose();
  release();
  return false;
}

// Feeds `input` to the parser, request after request, consuming what it takes.
bool Session::process(std::string_view& input) {
  RequestState& st = *state_;
  while (!input.empty()) {
    if (st.out->size() >= kMaxQueuedOutput) {  // the rest waits until this has been sent
      st.paused = true;
      return true;
    }
    if (!st.parser) st.parser.emplace(static_cast<RequestEvents&>(*this), reading_);
    boost::beast::error_code ec;
    input.remove_prefix(st.parser->feed(input, ec));
    if (st.phase == Phase::kClosing) return logFailureAndClose();
    if (ec == http::error::need_more) return advance();
    if (ec == http::error::bad_version && st.phase == Phase::kHead) {
      if (const std::size_t at = higherMinorVersionAt(input); at != std::string_view::npos) {
        // Read as HTTP/1.1: the same bytes with the minor digit replaced, parsed afresh.
        if (st.carry.empty()) {
          st.carry.append(input, true);  // in hand already; what is left is held (receive)
          input = st.carry.view();
        }
        st.carry.data()[st.carry.size() - input.size() + at] = '1';
        st.parser.reset();
        continue;
      }
    }
    if (ec) {
      const int status = ec == http::error::header_limit                                   ? 431
                         : ec == http::error::bad_version && namesOtherMajorVersion(input) ? 505
                                                                                           : 400;
      refuseInput("malformed chunked body: " + ec.message(), status);
      return logFailureAndClose();
    }
    if (!advance()) return false;
  }
  return true;
}

// After each piece of input: whether the answer can go out, and whether the connection reads
// on. Every change of phase after the body is decided here.
bool Session::advance() {
  RequestState& st = *state_;
  const RequestParser& p = *st.parser;
  switch (st.phase) {
    case Phase::kHead:
    case Phase::kBody:
      return true;
    case Phase::kAnswered: {
      bool close;
      if (p.done()) {
        close = !st.keepAlive;
      } else if (p.expectContinue && !st.sentContinue && p.version == 11) {
        close = true;  // the peer may never send the body it was not invited to send
      } else if (p.chunked()) {
        if (undrained() <= kMaxDrainBytes) return true;  // answered once the body's end is seen
        close = true;
      } else {
        close = !st.keepAlive || undrained() > kMaxDrainBytes;
      }
      emit(close);
      if (close) return false;
      [[fallthrough]];
    }
    case Phase::kDraining:
      if (p.done()) st.next();
      return true;
    case Phase::kClosing:
      return false;
  }
  return false;
}

// Input the parser cannot read: before a handler is called, the server refuses it with
// `headStatus`; a handler reading the body fails with `why`; an answer made already goes out,
// and the connection closes.
void Session::refuseInput(std::string_view why, int headStatus) {
  RequestState& st = *state_;
  if (st.phase == Phase::kHead) return refuse(headStatus);
  if (st.phase == Phase::kBody) endBody(why);
  if (st.phase == Phase::kAnswered) emit(true);
  st.phase = Phase::kClosing;
}

// How much of the body, past the piece with which the reader answered, has been dropped (a
// chunked body) or is still to come (a Content-Length body).
std::uint64_t Session::undrained() const {
  const RequestState& st = *state_;
  const RequestParser& p = *st.parser;
  if (p.chunked()) return st.bodySeen - std::min(st.bodySeen, st.answeredAt);
  return p.bodyLength() - std::min(p.bodyLength(), st.answeredAt);
}
void Session::receiveEof(std::string& out) {
  if (!state_) return;
  RequestState& st = *state_;
  st.out = &out;
  if (st.phase == Phase::kBody) endBody("unexpected EOF");
  if (st.phase == Phase::kAnswered) emit(true);
  logFailureAndClose();
  release();
}

void Session::receiveError(std::string_view why) {
  if (!state_) return;
  if (state_->phase == Phase::kBody) endBody(why);
  logFailureAndClose();
  release();
}

// Frames the answer into the output; after it the connection drains the body, or closes.
void Session::emit(bool close) {
  RequestState& st = *state_;
  const RequestParser& p = *st.parser;
  ConnectionField connection = ConnectionField::kNone;
  if (close && (p.saidClose || st.keepAlive)) {
    connection = ConnectionField::kClose;
  } else if (!close && p.version == 10) {
    connection = ConnectionField::kKeepAlive;
  }
  appendAnswer(*st.out, p.version == 10 ? 0 : 1, st.response, st.isHead, connection);
  st.phase = close ? Phase::kClosing : Phase::kDraining;
  if (close) st.keepAlive = false;
}

void Session::refuse(int status) {
  RequestState& st = *state_;
  appendRefusal(*st.out, st.parser && st.parser->version == 10 ? 0 : 1, status);
  st.phase = Phase::kClosing;
}

// The end of the connection: a failed request is logged. Returns false (the connection closes),
// for the callers' ease.
bool Session::logFailureAndClose() {
  if (state_ && state_->response.failed()) logFailure(peer_, state_->response);
  return false;
}

}  // namespace server
