#include "server/session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <vector>

#include "server/limits.h"
#include "server/log.h"
#include "server/path.h"
#include "server/sniff.h"

namespace server {
namespace {

namespace http = boost::beast::http;
using namespace std::string_view_literals;
using boost::beast::error_code;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Calls `f` with each comma-separated token of a header value, trimmed of blanks and tabs.
template <class F>
void forEachToken(std::string_view value, F f) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    f(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// The Date field's value, "Tue, 22 Dec 2026 10:04:05 GMT", made once a second per thread.
std::string_view httpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[29];
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static constexpr char kDays[] = "SunMonTueWedThuFriSat";
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    gmtime_r(&now, &tm);
    char* p = cache.text;
    auto two = [&p](int v) {
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    };
    p = std::copy_n(kDays + 3 * tm.tm_wday, 3, p);
    *p++ = ',';
    *p++ = ' ';
    two(tm.tm_mday);
    *p++ = ' ';
    p = std::copy_n(kMonths + 3 * tm.tm_mon, 3, p);
    *p++ = ' ';
    const int year = tm.tm_year + 1900;
    two(year / 100 % 100);
    two(year % 100);
    *p++ = ' ';
    two(tm.tm_hour);
    *p++ = ':';
    two(tm.tm_min);
    *p++ = ':';
    two(tm.tm_sec);
    std::copy_n(" GMT", 4, p);
    cache.second = now;
  }
  return {cache.text, sizeof cache.text};
}

std::string_view reasonPhrase(int status) {
  if (status < 100 || status > 999) return {};
  const std::string_view reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return reason == "<unknown-status>" ? std::string_view{} : reason;
}

void appendStatusLine(std::string& out, int version, int status) {
  if (status == 200) {  // nearly every answer
    out += version == 10 ? "HTTP/1.0 200 OK\r\n"sv : "HTTP/1.1 200 OK\r\n"sv;
    return;
  }
  out += version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n"sv;
}

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Whether the request line at the start of `input` names a well-formed version other than 1.0
// and 1.1 ("HTTP/2.0"): the parser refused a version it does not support rather than a malformed
// line. Looks only at the 8 bytes after the target, which the parser has always seen when it
// refuses a version, so the answer does not depend on how the bytes arrived.
bool namesOtherVersion(std::string_view input) {
  const std::size_t method = input.find(' ');
  const std::size_t target =
      method == std::string_view::npos ? method : input.find(' ', method + 1);
  if (target == std::string_view::npos || input.size() - target - 1 < 8) return false;
  const std::string_view v = input.substr(target + 1, 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]) &&
         v != "HTTP/1.0" && v != "HTTP/1.1";
}

}  // namespace

// The parser of one request head and body, feeding the session as it goes.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Session& session) : session_(session) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    body_limit(boost::none);
    eager(true);
  }

  // Copies: the request line is consumed before the rest of the head may have arrived.
  std::string method;
  std::string target;
  int version = 11;
  int hosts = 0;
  bool expectContinue = false;
  bool saidClose = false;
  bool saidKeepAlive = false;
  bool transferEncoding = false;

 private:
  void on_request_impl(http::verb, boost::beast::string_view methodText,
                       boost::beast::string_view targetText, int httpVersion,
                       error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = httpVersion;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                     error_code&) override {
    switch (name) {
      case http::field::transfer_encoding:
        transferEncoding = true;
        break;
      case http::field::host:
        ++hosts;
        break;
      case http::field::expect:
        expectContinue = equalsIgnoringCase(value, "100-continue");
        break;
      case http::field::connection:
        forEachToken(value, [this](std::string_view token) {
          if (equalsIgnoringCase(token, "close")) saidClose = true;
          if (equalsIgnoringCase(token, "keep-alive")) saidKeepAlive = true;
        });
        break;
      default:
        break;
    }
  }
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code& ec) override;

  Session& session_;
};

// Everything a session holds while a request is under way. Kept in a per-thread pool, so that
// its buffers are reused rather than allocated for each request.
struct RequestState {
  std::optional<RequestParser> parser;
  std::string carry;  // received bytes not yet consumed by the parser
  Response response;
  std::unique_ptr<BodyReader> reader;
  std::string* out = nullptr;  // where the current receive() appends
  std::uint64_t drained = 0;   // body bytes dropped after the handler was done
  bool answered = false;       // the handler is done (or the server answered for it)
  bool emitted = false;        // the answer is in `out`
  bool sentContinue = false;
  bool stop = false;  // the server answered on its own: stop parsing and close
  bool isHead = false;
  bool keepAlive = true;
  bool paused = false;  // input is left in `carry` until the output so far has been sent

  void reset() {
    parser.reset();
    reader.reset();
    response.clear();
    drained = 0;
    answered = emitted = sentContinue = stop = isHead = false;
    keepAlive = true;
  }
};

namespace {

constexpr std::size_t kPoolSize = 256;
constexpr std::size_t kKeptCapacity = 64 << 10;

std::vector<std::unique_ptr<RequestState>>& pool() {
  thread_local std::vector<std::unique_ptr<RequestState>> states;
  return states;
}

std::unique_ptr<RequestState> acquireState() {
  auto& states = pool();
  if (states.empty()) return std::make_unique<RequestState>();
  std::unique_ptr<RequestState> state = std::move(states.back());
  states.pop_back();
  return state;
}

// The answers the server gives without a handler.
std::unique_ptr<BodyReader> notFound(const Request&, Response& w) {
  w.writeHeader(404);
  w.write("404 page not found");
  return nullptr;
}

}  // namespace

// Routing is by exact path, "/" taking every path that no other route names. A target with no
// path (a CONNECT to host:port) matches nothing.
Handler Session::route(const Target& target) const {
  if (!target.hasPath) return notFound;
  Handler fallback = notFound;
  for (const Route& r : routes_) {
    if (r.path == target.path) return r.handler;
    if (r.path == "/") fallback = r.handler;
  }
  return fallback;
}

static bool isContentType(std::string_view name) {
  return equalsIgnoringCase(name, "Content-Type");
}

// The end of the field line that begins at `at` in `fields`, and whether its name is `name`.
static bool fieldNamed(std::string_view fields, std::size_t at, std::string_view name) {
  return fields.size() - at > name.size() && fields[at + name.size()] == ':' &&
         equalsIgnoringCase(fields.substr(at, name.size()), name);
}

void Response::set(std::string_view name, std::string_view value) {
  for (std::size_t at = 0; at < fields_.size(); at = fields_.find('\n', at) + 1) {
    if (fieldNamed(fields_, at, name)) {
      const std::size_t begin = at + name.size() + 2, end = fields_.find('\r', begin);
      fields_.replace(begin, end - begin, value);
      return;
    }
  }
  fields_.append(name).append(": "sv).append(value).append("\r\n"sv);
  if (isContentType(name)) typed_ = true;
}

void Response::add(const Fields& fields) {
  fields_ += fields.lines_;
  if (fields.typed_) typed_ = true;
}

Fields::Fields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) {
    lines_.append(name).append(": "sv).append(value).append("\r\n"sv);
    if (isContentType(name)) typed_ = true;
  }
}

void Response::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::fail(std::string_view why, std::string_view where) {
  if (failed_) return;
  failed_ = true;
  failure_ = why;
  failedIn_ = where;
}

void Response::clear() {
  status_ = 0;
  failed_ = false;
  typed_ = false;
  fields_.clear();
  body_.clear();
  failure_.clear();
  failedIn_.clear();
  if (body_.capacity() > kKeptCapacity) std::string().swap(body_);
}

Session::Session(std::span<const Route> routes, std::string peer)
    : routes_(routes), peer_(std::move(peer)) {}

Session::~Session() { release(); }

void Session::release() {
  if (!state_) return;
  state_->reset();
  state_->carry.clear();
  state_->paused = false;
  if (state_->carry.capacity() > kKeptCapacity) std::string().swap(state_->carry);
  auto& states = pool();
  if (states.size() < kPoolSize) states.push_back(std::move(state_));
  state_.reset();
}

void RequestParser::on_header_impl(error_code& ec) {
  session_.onHead(*session_.state_->out);
  if (session_.state_->stop || session_.state_->response.failed()) {
    ec = boost::asio::error::operation_aborted;
  }
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code& ec) {
  session_.onBody(std::string_view(body.data(), body.size()));
  if (session_.state_->response.failed()) ec = boost::asio::error::operation_aborted;
  return body.size();
}

void RequestParser::on_finish_impl(error_code& ec) {
  session_.onFinish();
  if (session_.state_->response.failed()) ec = boost::asio::error::operation_aborted;
}

bool Session::receive(std::string_view data, std::string& out) {
  if (!state_) state_ = acquireState();
  RequestState& st = *state_;
  st.out = &out;
  st.paused = false;
  std::string_view buf = data;
  if (!st.carry.empty()) {
    st.carry.append(data);
    buf = st.carry;
  }
  const bool keep = process(buf, out);
  if (!keep) {
    release();
    return false;
  }
  // Keep what the parser has not consumed (a partial head or chunk line) for the next bytes.
  if (buf.empty()) {
    st.carry.clear();
  } else if (!st.carry.empty()) {
    st.carry.erase(0, st.carry.size() - buf.size());
  } else {
    st.carry.assign(buf);
  }
  if (st.carry.size() > kMaxHeadBytes + kReadChunk) {  // a chunk line without end
    answerError(out, 400);
    release();
    return false;
  }
  if (!st.parser && st.carry.empty()) release();
  return true;
}

bool Session::paused() const { return state_ && state_->paused; }

bool Session::process(std::string_view& buf, std::string& out) {
  RequestState& st = *state_;
  while (!buf.empty()) {
    if (out.size() >= kMaxQueuedOutput) {  // the rest waits until this has been sent
      st.paused = true;
      return true;
    }
    if (!st.parser) st.parser.emplace(*this);
    error_code ec;
    const std::size_t used = st.parser->put(boost::asio::buffer(buf.data(), buf.size()), ec);
    buf.remove_prefix(used);
    if (st.response.failed()) {
      logFailure();
      return false;
    }
    if (st.stop) return false;
    if (ec == http::error::need_more) return afterPut(out);
    if (ec) {
      if (st.answered && !st.emitted) {
        emit(out, true);  // answered at its head; only its body is malformed
      } else if (!st.emitted) {
        answerError(out, ec == http::error::header_limit                            ? 431
                         : ec == http::error::bad_version && namesOtherVersion(buf) ? 505
                                                                                    : 400);
      }
      return false;
    }
    if (!afterPut(out)) return false;
  }
  return true;
}

// Decides, after each piece of input, whether the answer can go out and whether the connection
// stays open: a body the handler does not want is read and dropped up to kMaxDrainBytes.
bool Session::afterPut(std::string& out) {
  RequestState& st = *state_;
  RequestParser& p = *st.parser;
  if (!p.is_header_done()) return true;
  if (st.answered && !st.emitted) {
    if (p.is_done()) {
      emit(out, !st.keepAlive);
    } else {
      bool close;
      if (p.expectContinue && !st.sentContinue && p.version == 11) {
        close = true;  // the peer may never send the body it was not invited to send
      } else if (p.chunked()) {
        if (st.drained <= kMaxDrainBytes) return true;  // answer once the body's end is seen
        close = true;
      } else {
        close = p.content_length_remaining().value_or(0) > kMaxDrainBytes;
      }
      emit(out, close || !st.keepAlive);
      if (close || !st.keepAlive) return false;
    }
  }
  if (p.is_done()) {
    const bool keep = st.keepAlive;
    st.reset();
    return keep;
  }
  if (st.emitted && !st.keepAlive) return false;
  if (st.emitted && st.drained > kMaxDrainBytes) return false;
  return true;
}

void Session::onHead(std::string& out) {
  RequestState& st = *state_;
  RequestParser& p = *st.parser;
  st.isHead = p.method == "HEAD";
  st.keepAlive = p.version == 11 ? !p.saidClose : p.saidKeepAlive && !p.saidClose;
  if (p.version != 10 && p.version != 11) return answerError(out, 505);
  if (p.version == 11 && p.hosts == 0) return answerError(out, 400);
  if (p.hosts > 1) return answerError(out, 400);
  // A coding other than chunked last leaves the body's end unknown.
  if (p.transferEncoding && !p.chunked()) return answerError(out, 400);
  const bool isConnect = p.method == "CONNECT";
  const Target target = parseTarget(p.target, isConnect);
  if (!target.ok) return answerError(out, 400);

  Request request;
  request.method = p.method;
  request.target = p.target;
  request.path = target.path;
  request.rawQuery = target.rawQuery;
  request.version = static_cast<unsigned>(p.version);
  request.peer = peer_;

  Response& w = st.response;
  try {
    if (!isConnect) {
      const std::string clean = cleanPath(target.path);
      if (clean != target.path) {
        std::string location = escapePath(clean);
        if (!target.rawQuery.empty()) location.append("?").append(target.rawQuery);
        w.set("Location", location);
        w.writeHeader(301);
        if (p.method == "GET" || st.isHead) {
          w.set("Content-Type", "text/html; charset=utf-8");
          w.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
        }
        st.answered = true;
        return;
      }
    }
    st.reader = route(target)(request, w);
  } catch (const std::exception& e) {
    w.fail(e.what(), "the handler of " + target.path);
  } catch (...) {
    w.fail("unknown exception", "the handler of " + target.path);
  }
  if (w.failed()) return;
  if (!st.reader) {
    st.answered = true;
    return;
  }
  const bool hasBody = p.chunked() || p.content_length().value_or(0) > 0;
  if (p.expectContinue && p.version == 11 && hasBody) {
    out += "HTTP/1.1 100 Continue\r\n\r\n";
    st.sentContinue = true;
  }
}

void Session::onBody(std::string_view bytes) {
  RequestState& st = *state_;
  if (!st.reader || st.answered) {
    st.drained += bytes.size();
    return;
  }
  try {
    if (st.reader->read(bytes, st.response)) {
      st.answered = true;
      st.reader.reset();
    }
  } catch (const std::exception& e) {
    st.response.fail(e.what(), "the handler's body reader");
  }
}

void Session::onFinish() {
  RequestState& st = *state_;
  if (st.answered || !st.reader) return;
  try {
    st.reader->end(st.response, {});
  } catch (const std::exception& e) {
    st.response.fail(e.what(), "the handler's body reader");
  }
  st.answered = true;
  st.reader.reset();
}

void Session::receiveEof(std::string& out) {
  if (!state_) return;
  RequestState& st = *state_;
  if (st.parser && st.parser->is_header_done() && !st.emitted && !st.stop) {
    if (st.reader && !st.answered) {
      try {
        st.reader->end(st.response, "unexpected EOF");
      } catch (const std::exception& e) {
        st.response.fail(e.what(), "the handler's body reader");
      }
      st.answered = true;
    }
    if (st.response.failed()) {
      logFailure();
    } else if (st.answered) {
      emit(out, true);
    }
  }
  release();
}

void Session::emit(std::string& out, bool close) {
  RequestState& st = *state_;
  const Response& w = st.response;
  const int version = st.parser->version;
  appendStatusLine(out, version, w.status());
  out += w.fields();
  const std::string& body = w.body();
  if (!body.empty() && !w.typed()) {
    out.append("Content-Type: "sv).append(sniffContentType(body)).append("\r\n"sv);
  }
  out += "Content-Length: "sv;
  appendNumber(out, body.size());
  out.append("\r\nDate: "sv).append(httpDate()).append("\r\n"sv);
  if (close && (st.parser->saidClose || st.keepAlive)) {
    out += "Connection: close\r\n"sv;
  } else if (!close && version == 10) {
    out += "Connection: keep-alive\r\n"sv;
  }
  out += "\r\n"sv;
  if (!st.isHead) out += body;
  st.emitted = true;
  if (close) st.keepAlive = false;
}

void Session::answerError(std::string& out, int status) {
  RequestState& st = *state_;
  const int version = st.parser && st.parser->version == 10 ? 10 : 11;
  std::string body = std::to_string(status);
  body.append(" ").append(reasonPhrase(status));
  appendStatusLine(out, version, status);
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  appendNumber(out, body.size());
  out.append("\r\nDate: ").append(httpDate()).append("\r\nConnection: close\r\n\r\n");
  out += body;
  st.emitted = true;
  st.stop = true;
}

void Session::logFailure() {
  const Response& w = state_->response;
  logLine("http: panic serving " + peer_ + ": " + w.failure() + "\n    in " + w.failedIn());
}

}  // namespace server
