/*
 * Builds a response in memory as ready-made text. Header fields are held as joined "Name:
 * value\r\n" lines, which set() searches line by line and add() takes over whole. The fields added
 * first stay behind a pointer until a set() needs them copied, and they always precede the copied
 * ones. A flag follows Content-Type along every way in, so that typed() needs no search.
 */
#include "server/http/http.h"

#include <boost/beast/core/string.hpp>

#include "server/limits.h"

namespace server {
namespace {

using namespace std::string_view_literals;

bool isContentType(std::string_view name) { return boost::beast::iequals(name, "Content-Type"sv); }

// Whether the field line that begins at `at` in `fields` is named `name`.
bool fieldNamed(std::string_view fields, std::size_t at, std::string_view name) {
  // The strict comparison keeps the colon's index in range, and the colon keeps "X" from matching
  // "X-One".
  return fields.size() - at > name.size() && fields[at + name.size()] == ':' &&
         boost::beast::iequals(fields.substr(at, name.size()), name);
}

// Gives back the room of a string that a large answer made large.
void trim(std::string& s) {
  s.clear();
  if (s.capacity() > kKeptBufferBytes) std::string().swap(s);
}

}  // namespace

Fields::Fields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) {
    lines_.append(name).append(": "sv).append(value).append("\r\n"sv);
    if (isContentType(name)) typed_ = true;
  }
}

Fields::Fields(const Fields& before,
               std::initializer_list<std::pair<std::string_view, std::string_view>> more)
    : Fields(more) {
  lines_.insert(0, before.lines_);
  typed_ = typed_ || before.typed_;
}

void Response::set(std::string_view name, std::string_view value) {
  if (fixed_ != nullptr) {  // copied first, so that any field of them can be replaced in place
    fields_.insert(0, fixed_->lines_);
    fixed_ = nullptr;
  }
  for (std::size_t at = 0; at < fields_.size(); at = fields_.find('\n', at) + 1) {
    if (fieldNamed(fields_, at, name)) {
      // For "X-One: 1\r\n" at 0 the value runs from 5 + 2 = 7 to 8. Only the value changes: the
      // name keeps its first spelling, and typed_ is already right.
      const std::size_t begin = at + name.size() + 2, end = fields_.find('\r', begin);
      fields_.replace(begin, end - begin, value);
      return;
    }
  }
  fields_.append(name).append(": "sv).append(value).append("\r\n"sv);
  if (isContentType(name)) typed_ = true;
}

void Response::add(const Fields& fields) {
  // The pointer is only for the very first fields; once anything else is held, copying to the end
  // keeps the order.
  if (fixed_ == nullptr && fields_.empty()) {
    fixed_ = &fields;
  } else {
    fields_ += fields.lines_;
  }
  if (fields.typed_) typed_ = true;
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
  fixed_ = nullptr;
  trim(fields_);
  trim(body_);
  failure_.clear();
  failedIn_.clear();
}

}  // namespace server
