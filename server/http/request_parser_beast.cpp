// RequestParser's reading of every head not of the common form, by Beast's parser: its callbacks
// gather what the server acts on (the table of request_parser_internal.h) and report to the
// events; and the version of a request line that Beast refused.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <string_view>

#include "server/http/request_parser.h"
#include "server/http/request_parser_internal.h"
#include "server/limits.h"

namespace server {
namespace {

namespace http = boost::beast::http;
using namespace std::string_view_literals;
using boost::beast::iequals;
using detail::FieldRole;
using detail::kStopped;
using detail::roleOf;

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Whether a Transfer-Encoding value is a plain list of codings: tokens, commas and blanks. A
// coding with parameters ("gzip;q=1") is none the server implements.
bool isPlainList(std::string_view value) {
  for (char c : value) {
    const bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar && c != ',' && c != ' ' && c != '\t') return false;
  }
  return true;
}

// The start of the version in a request line: after the method's and the target's blanks.
std::size_t versionAt(std::string_view input) {
  const std::size_t method = input.find(' ');
  if (method == std::string_view::npos) return method;
  const std::size_t target = input.find(' ', method + 1);
  return target == std::string_view::npos ? target : target + 1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/d.d" at `at`, or an empty view.
std::string_view versionText(std::string_view input, std::size_t at) {
  if (at == std::string_view::npos || input.size() - at < 8) return {};
  const std::string_view v = input.substr(at, 8);
  if (v.substr(0, 5) != "HTTP/" || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7])) return {};
  return v;
}

}  // namespace

RequestParser::Beast::Beast(RequestParser& owner) : owner_(owner) {
  header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  body_limit(boost::none);
  eager(true);
}

void RequestParser::Beast::on_request_impl(http::verb, boost::beast::string_view methodText,
                                           boost::beast::string_view targetText, int httpVersion,
                                           boost::beast::error_code& ec) {
  owner_.version = httpVersion;
  // The copy of a long request line is held for the request, and refused as too long a head
  // when the budget has no room for it.
  if (const std::size_t line = methodText.size() + targetText.size();
      line > kSmallHeldBytes && !owner_.requestLine_.resize(line)) {
    ec = http::error::header_limit;
    return;
  }
  owner_.method.assign(methodText.data(), methodText.size());
  owner_.target.assign(targetText.data(), targetText.size());
}

void RequestParser::Beast::on_field_impl(http::field name, boost::beast::string_view,
                                         boost::beast::string_view value,
                                         boost::beast::error_code&) {
  RequestParser& o = owner_;
  switch (roleOf(name)) {
    case FieldRole::kHost:
      o.noteHost(view(value));
      break;
    case FieldRole::kTransferEncoding:
      o.transferEncoding_ = true;
      if (!isPlainList(view(value))) o.otherCodings_ = true;
      for (const auto coding : http::token_list(value)) {
        if (iequals(coding, "chunked"sv)) {
          ++o.chunkedCodings_;
        } else {
          o.otherCodings_ = true;
        }
      }
      break;
    case FieldRole::kExpect:
      o.expectContinue = iequals(value, "100-continue"sv);
      break;
    case FieldRole::kConnection:
      // The parser has checked the list. Its own keep_alive() is not used: for HTTP/1.0 it
      // keeps a connection that says both keep-alive and close, and the answer's Connection
      // field needs to know whether the peer said close.
      for (const auto option : http::token_list(value)) {
        if (iequals(option, "close"sv)) o.saidClose = true;
        if (iequals(option, "keep-alive"sv)) o.saidKeepAlive = true;
      }
      break;
    case FieldRole::kNone:
    case FieldRole::kContentLength:  // Beast frames the body by it
    case FieldRole::kBeast:
      break;
  }
}

void RequestParser::Beast::on_header_impl(boost::beast::error_code& ec) {
  if (!owner_.events_.onHead()) ec = kStopped;
}

std::size_t RequestParser::Beast::on_body_impl(boost::beast::string_view body,
                                               boost::beast::error_code& ec) {
  if (!owner_.events_.onBody(view(body))) ec = kStopped;
  return body.size();
}

void RequestParser::Beast::on_finish_impl(boost::beast::error_code& ec) {
  if (!owner_.events_.onFinish()) ec = kStopped;
}

std::size_t higherMinorVersionAt(std::string_view input) {
  const std::size_t at = versionAt(input);
  const std::string_view v = versionText(input, at);
  return !v.empty() && v[5] == '1' && v[7] >= '2' ? at + 7 : std::string_view::npos;
}

bool namesOtherMajorVersion(std::string_view input) {
  const std::string_view v = versionText(input, versionAt(input));
  return !v.empty() && v[5] != '1';
}

}  // namespace server
