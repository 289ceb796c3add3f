#include "server/request_parser.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "server/limits.h"
#include "server/path.h"
#include "server/session.h"

namespace server {
namespace {

namespace http = boost::beast::http;
using namespace std::string_view_literals;
using boost::beast::iequals;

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

RequestParser::RequestParser(Session& session) : session_(session) {
  header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  body_limit(boost::none);
  eager(true);
}

int RequestParser::refusal() const {
  if (hosts_ > 1 || badHost_ || (version == 11 && hosts_ == 0)) return 400;
  if (!transferEncoding_) return 0;
  // An HTTP/1.0 peer cannot mean chunked framing: where such a request ends is unknown.
  if (version == 10) return 400;
  if (otherCodings_) return 501;
  return chunkedCodings_ == 1 ? 0 : 400;
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view methodText,
                                    boost::beast::string_view targetText, int httpVersion,
                                    boost::beast::error_code&) {
  method.assign(methodText.data(), methodText.size());
  target.assign(targetText.data(), targetText.size());
  version = httpVersion;
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  switch (name) {
    case http::field::host:
      ++hosts_;
      if (!isValidHost(view(value))) badHost_ = true;
      break;
    case http::field::transfer_encoding:
      transferEncoding_ = true;
      if (!isPlainList(view(value))) otherCodings_ = true;
      for (const auto coding : http::token_list(value)) {
        if (iequals(coding, "chunked"sv)) {
          ++chunkedCodings_;
        } else {
          otherCodings_ = true;
        }
      }
      break;
    case http::field::expect:
      expectContinue = iequals(value, "100-continue"sv);
      break;
    case http::field::connection:
      // The parser has checked the list. Its own keep_alive() is not used: for HTTP/1.0 it
      // keeps a connection that says both keep-alive and close, and the answer's Connection
      // field needs to know whether the peer said close.
      for (const auto option : http::token_list(value)) {
        if (iequals(option, "close"sv)) saidClose = true;
        if (iequals(option, "keep-alive"sv)) saidKeepAlive = true;
      }
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  if (!session_.onHead()) ec = boost::asio::error::operation_aborted;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body,
                                        boost::beast::error_code& ec) {
  if (!session_.onBody(view(body))) ec = boost::asio::error::operation_aborted;
  return body.size();
}

void RequestParser::on_finish_impl(boost::beast::error_code& ec) {
  if (!session_.onFinish()) ec = boost::asio::error::operation_aborted;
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
