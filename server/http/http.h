// What a handler sees of one HTTP exchange: the request, the response it writes, and the reader
// it may return to receive the request body as it streams in.
//
// A handler is a plain function registered for a route. The server calls it on the thread of the
// request's connection once the request head has arrived; requests of one connection are handled
// one after another, requests of different connections side by side, so a handler must keep no
// mutable state of its own outside the objects of its request but what is its thread's alone
// (thread_local, as a cache of memory for its next request may be).
#ifndef SERVER_HTTP_HTTP_H_
#define SERVER_HTTP_HTTP_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace server {

// The request a handler is called with. The object and the texts its views show live as long as
// the request: until the handler returns when it answers at once, else until its body reader is
// destroyed (after its last read() or end()). A reader may keep the reference, or the views; none
// may be kept beyond the request.
struct Request {
  std::string_view method;    // as sent, e.g. "POST"
  std::string_view target;    // as sent, e.g. "/arena?x=1"
  std::string_view path;      // percent-decoded path, the one routing used
  std::string_view rawQuery;  // the query string as sent, without '?'
  unsigned version = 11;      // 10 or 11
  std::string_view peer;      // "127.0.0.1:54321", "[::1]:54321"
};

// Header fields joined once, for a handler that adds the same fields to every response.
class Fields {
 public:
  Fields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  // The fields of `before`, then `more`.
  Fields(const Fields& before,
         std::initializer_list<std::pair<std::string_view, std::string_view>> more);

 private:
  friend class Response;
  std::string lines_;   // "Name: value\r\n" for each
  bool typed_ = false;  // one of them is Content-Type
};

// The response of one request. Nothing is sent before the handler has finished; the server then
// adds the status line, Content-Type (sniffed from the body when the handler set none and the body
// is not empty), Content-Length, Date and, where needed, Connection.
class Response {
 public:
  // Sets a header field, replacing any value it already has. Fields go out in the order they
  // were first set.
  void set(std::string_view name, std::string_view value);
  // Adds fixed fields without looking for earlier ones: for a handler's first fields, whose
  // names it knows to be distinct. The first fields added before any other are not copied but
  // kept by reference: `fields` must outlive the response, as a handler's constants do.
  void add(const Fields& fields);
  // Sets the status code; the first call wins. Without a call the status is 200.
  void writeHeader(int status);
  // Appends to the body.
  void write(std::string_view bytes) { body_.append(bytes); }
  // Fails the request: nothing of this response is sent, the connection is closed, and the
  // server logs `why` with the peer's address, followed by a trace line naming `where` (the call
  // that failed, e.g. "bot::parseQuery, decoding the question"). The first failure wins.
  void fail(std::string_view why, std::string_view where);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool failed() const { return failed_; }
  // What failed, and where, as fail() was given them.
  const std::string& failure() const { return failure_; }
  const std::string& failedIn() const { return failedIn_; }
  const std::string& body() const { return body_; }
  // The fields set, each as "Name: value\r\n": those kept by reference, then the others.
  std::string_view fixedFields() const {
    return fixed_ != nullptr ? std::string_view(fixed_->lines_) : std::string_view();
  }
  const std::string& fields() const { return fields_; }
  // Whether a Content-Type field is set.
  bool typed() const { return typed_; }
  // Forgets everything, keeping the storage, for the next request.
  void clear();

 private:
  int status_ = 0;
  bool failed_ = false;
  bool typed_ = false;
  const Fields* fixed_ = nullptr;  // added first, before fields_
  std::string fields_;
  std::string body_;
  std::string failure_;
  std::string failedIn_;
};

// Receives the body of one request. The server calls read() with each piece of the body as it
// arrives until the reader says it is done, and end() when the body is over and the reader is not
// done yet. A reader writes its response, or fails it, before it says it is done.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Returns true when the response is complete and no more of the body is wanted.
  virtual bool read(std::string_view bytes, Response& w) = 0;
  // The body has ended: read whole when `readError` is empty, otherwise cut off by it
  // ("unexpected EOF" when the peer closed first, the system's text for a failed read, the
  // framing fault of a malformed chunked body). The response must be complete (or failed) on
  // return.
  virtual void end(Response& w, std::string_view readError) = 0;
};

// A handler writes its whole response and returns null, or returns a reader for the body.
using Handler = std::unique_ptr<BodyReader> (*)(const Request& r, Response& w);

struct Route {
  std::string_view path;  // matched exactly; "/" matches every path no other route matches
  Handler handler;
};

}  // namespace server

#endif  // SERVER_HTTP_HTTP_H_
