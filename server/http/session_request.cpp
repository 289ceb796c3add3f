// A request's head and body in a Session, as its parser reports them (RequestEvents): the head
// checked, its target cleaned and routed and the handler called; the body handed to the
// handler's reader in pieces, and its end.
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "server/http/framing.h"
#include "server/http/path.h"
#include "server/http/session.h"
#include "server/http/session_state.h"
#include "server/limits.h"

namespace server {
namespace {

// Calls `f`, turning an exception that escapes it into a failure of `w` in `where`.
template <class F>
void guarded(Response& w, std::string_view where, F f) {
  try {
    f();
  } catch (const std::exception& e) {
    w.fail(e.what(), where);
  } catch (...) {
    w.fail("unknown exception", where);
  }
}

// The answer the server gives when no route takes a path.
std::unique_ptr<BodyReader> notFound(const Request&, Response& w) {
  w.writeHeader(404);
  w.write("404 page not found");
  return nullptr;
}

}  // namespace

bool Session::onHead() {
  RequestState& st = *state_;
  const RequestParser& p = *st.parser;
  // Compared as views: their lengths first, without a call for most.
  const std::string_view method = p.method;
  st.isHead = method == "HEAD";
  st.keepAlive = p.version == 11 ? !p.saidClose : p.saidKeepAlive && !p.saidClose;
  if (const int status = p.refusal(); status != 0) {
    refuse(status);
    return false;
  }
  Target& target = st.target;
  Handler handler;
  if (p.target.size() == 1 && p.target[0] == '/') {  // the root, plain and clean
    target.ok = target.hasPath = true;
    target.path = p.target;
    target.rawQuery = {};
    handler = rootRoute_;
  } else {
    if (const std::optional<bool> answered = readTarget(method)) return *answered;
    handler = target.hasPath ? route(target.path) : notFound;
  }

  Request& request = st.request;
  request.method = p.method;
  request.target = p.target;
  request.path = target.path;
  request.rawQuery = target.rawQuery;
  request.version = static_cast<unsigned>(p.version);
  request.peer = peer_;
  guarded(st.response, "the route's handler", [&] { st.reader = handler(request, st.response); });
  if (st.response.failed()) {
    st.phase = Phase::kClosing;
    return false;
  }
  if (!st.reader) {
    st.phase = Phase::kAnswered;
    return true;
  }
  st.phase = Phase::kBody;
  const bool hasBody = p.chunked() || p.bodyLength() > 0;
  if (p.expectContinue && p.version == 11 && hasBody) {
    *st.out += "HTTP/1.1 100 Continue\r\n\r\n";
    st.sentContinue = true;
  }
  return true;
}

// The reader takes the body in pieces that end where the body's multiples of kBodyPieceBytes do,
// however the bytes arrived: where the answer was complete, and so how much of the body is left
// to drain after it, then depends on the body alone, not on the reads.
bool Session::onBody(std::string_view bytes) {
  RequestState& st = *state_;
  while (st.phase == Phase::kBody && !bytes.empty()) {
    const std::size_t room = kBodyPieceBytes - (st.bodySeen & (kBodyPieceBytes - 1));
    const std::string_view piece(bytes.data(), std::min(room, bytes.size()));
    bytes.remove_prefix(piece.size());
    st.bodySeen += piece.size();
    bool done = false;
    guarded(st.response, "the route's body reader",
            [&] { done = st.reader->read(piece, st.response); });
    if (st.response.failed()) {
      st.reader.reset();
      st.phase = Phase::kClosing;
      return false;
    }
    if (done) {
      st.reader.reset();
      st.phase = Phase::kAnswered;
      st.answeredAt = (st.bodySeen + kBodyPieceBytes - 1) & ~std::uint64_t{kBodyPieceBytes - 1};
    }
  }
  st.bodySeen += bytes.size();  // after the answer: read and dropped
  return true;
}

bool Session::onFinish() {
  if (state_->phase == Phase::kBody) endBody({});
  return state_->phase != Phase::kClosing;
}

// The body is over for the handler's reader, read whole or cut off by `readError`.
void Session::endBody(std::string_view readError) {
  RequestState& st = *state_;
  guarded(st.response, "the route's body reader", [&] { st.reader->end(st.response, readError); });
  st.reader.reset();
  st.phase = st.response.failed() ? Phase::kClosing : Phase::kAnswered;
}

// Parses a target other than "/" into the request state and checks it. When that answers the
// head (refused, or redirected to the clean path), returns what onHead returns; else nothing.
std::optional<bool> Session::readTarget(std::string_view method) {
  RequestState& st = *state_;
  const std::string_view text = st.parser->target;
  const bool isConnect = method == "CONNECT";
  // "*": the server as a whole, for OPTIONS alone.
  const bool asterisk = text.size() == 1 && text[0] == '*';
  Target& target = st.target;
  parseTarget(text, isConnect, target);
  if (!target.ok || (asterisk && method != "OPTIONS")) {
    refuse(400);
    return false;
  }
  if (!isConnect && !asterisk && !isCleanPath(target.path)) {
    std::string location = escapePath(cleanPath(target.path));
    if (!target.rawQuery.empty()) location.append("?").append(escapeQuery(target.rawQuery));
    writeRedirect(st.response, location, method == "GET" || st.isHead);
    st.phase = Phase::kAnswered;
    return true;
  }
  return std::nullopt;
}

// Routing is by exact path, "/" taking every path that no other route names. A target with no
// path (a CONNECT to host:port) is routed nowhere (onHead).
Handler Session::route(std::string_view path) const {
  Handler fallback = notFound;
  for (const Route& r : routes_) {
    if (r.path == path) return r.handler;
    if (r.path == "/") fallback = r.handler;
  }
  return fallback;
}

}  // namespace server
