// A splitter for what a server::Session sends: a run of HTTP/1.x responses, checked as it is cut.
#ifndef FUZZ_RESPONSES_H_
#define FUZZ_RESPONSES_H_

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct HttpResponse {
  int status = 0;
  std::string_view head;  // the status line and the fields, with the blank line
  std::string_view body;
  bool close = false;  // it says "Connection: close"
};

// Cuts `bytes` into responses, checking each: a status line "HTTP/1.0" or "HTTP/1.1", a 3-digit
// status and a printable reason; fields "Name: value" with a token name and no control bytes in
// the value; a 1xx has no body, every other response one Content-Length (digits) and one Date,
// and is followed by the body of that length. With `mayBeHead` a final response may also have
// no body when the bytes end or another response starts right after its head (the answer to a
// HEAD). Nothing may follow a response that says "Connection: close".
// Returns "" when all is well, else what is wrong; `out` gets the responses cut so far.
std::string splitResponses(std::string_view bytes, bool mayBeHead, std::vector<HttpResponse>& out);

// `bytes` with each Date field's value replaced by "*".
std::string maskDates(std::string_view bytes);

}  // namespace fuzz

#endif  // FUZZ_RESPONSES_H_
