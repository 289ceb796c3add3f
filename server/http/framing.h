// How answers go out on the wire: the status line, the fields the server adds and their order,
// and the Date. Every answer is framed by a Content-Length; nothing here reads a socket.
//
// Thread-safe. The state behind the Date, and nothing else here, outlives a call:
//   the Date's clock   one per process: the wall clock (wallNow()) of a clock type as
//                      base/clock.h has it, base::RealClock's unless a test puts its own in place
//                      (setDateClock); read by every thread that frames an answer;
//   the Date's cache   one per thread (thread_local): the Date and the three ways an answer's
//                      fields end (with Connection: close, keep-alive or neither), remade when
//                      the clock's second changes. Per thread, so that framing takes no lock;
//                      not per request, since it changes once a second.
#ifndef SERVER_HTTP_FRAMING_H_
#define SERVER_HTTP_FRAMING_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "server/http/http.h"

namespace server {

// The HTTP date of `when`, "Tue, 22 Dec 2026 10:04:05 GMT" (29 bytes, IMF-fixdate, in UTC).
std::string formatHttpDate(std::time_t when);

// Makes the Date read C::wallNow(), C a clock type as base/clock.h has it (a test's simulated
// clock; setDateClock<base::RealClock>() puts the real one back). Call it while no other thread
// frames answers.
void setDateWallClock(std::time_t (*wallNow)());
template <class C>
void setDateClock() {
  setDateWallClock(&C::wallNow);
}

// The Date field's value for now, made at most once a second per thread. The view stays valid
// on its thread until the next call.
std::string_view httpDate();

// The standard reason phrase of `status` ("Not Found"), or "" for a code that has none.
std::string_view reasonPhrase(int status);

// The Connection field an answer carries: none, "close" or "keep-alive".
enum class ConnectionField { kNone, kClose, kKeepAlive };

// Appends the answer `w` for an HTTP/1.`minor` peer: the status line, the handler's fields,
// Content-Type (sniffed from the body when the handler set none and the body is not empty),
// Content-Length, Date, Connection as `connection` says, the blank line and, unless `headOnly`
// (the answer to a HEAD), the body.
void appendAnswer(std::string& out, int minor, const Response& w, bool headOnly,
                  ConnectionField connection);

// Appends the server's own refusal of a request: `status` with its number and reason as a plain
// text body, and Connection: close.
void appendRefusal(std::string& out, int minor, int status);

// Makes `w` the redirect to `location` (301, with the Location field); `withBody` (for GET and
// HEAD) adds a short HTML body that links there.
void writeRedirect(Response& w, std::string_view location, bool withBody);

}  // namespace server

#endif  // SERVER_HTTP_FRAMING_H_
