// What the two files of RequestParser (request_parser.h) share, and no other caller needs: the
// fields of a request's head that the server acts on, in one table that both readings of a head
// consult (request_parser.cpp, the common form read in one pass; request_parser_beast.cpp, every
// other head read by Beast's parser), and the error of a parse its events stopped.
//
// Constant tables and pure functions: any thread.
#ifndef SERVER_HTTP_REQUEST_PARSER_INTERNAL_H_
#define SERVER_HTTP_REQUEST_PARSER_INTERNAL_H_

#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/folded.h"

namespace server::detail {

// The error a parse ends with when the events stopped it: ECANCELED, as Beast's own callers
// know it (operation_aborted).
inline const boost::system::error_code kStopped(ECANCELED, boost::system::system_category());

// What the server does with a field of a request's head.
enum class FieldRole : std::uint8_t {
  kNone,              // nothing: the field is passed over
  kHost,              // checked (refusal())
  kContentLength,     // frames the body
  kTransferEncoding,  // frames the body; its codings are checked (refusal())
  kConnection,        // says whether the connection is kept (saidClose, saidKeepAlive)
  kExpect,            // asks for 100 Continue (expectContinue)
  kBeast,             // acted on by Beast alone: how the message is kept or upgraded
};

struct ActedField {
  std::string_view name;  // in lower case
  boost::beast::http::field field;
  FieldRole role;
};

// The fields the server acts on, each with what it does with it. Both readings consult this one
// table: Beast's reading acts on a field by its role (on_field_impl, request_parser_beast.cpp),
// and the common-head reader (request_parser.cpp) reads Host and Content-Length by itself and
// leaves a head that holds any other of these fields to Beast.
inline constexpr ActedField kActedFields[] = {
    {"host", boost::beast::http::field::host, FieldRole::kHost},
    {"content-length", boost::beast::http::field::content_length, FieldRole::kContentLength},
    {"transfer-encoding", boost::beast::http::field::transfer_encoding,
     FieldRole::kTransferEncoding},
    {"connection", boost::beast::http::field::connection, FieldRole::kConnection},
    {"proxy-connection", boost::beast::http::field::proxy_connection, FieldRole::kBeast},
    {"upgrade", boost::beast::http::field::upgrade, FieldRole::kBeast},
    {"expect", boost::beast::http::field::expect, FieldRole::kExpect},
};

// The role of each field Beast knows, by its number.
inline constexpr auto kRoleByField = [] {
  std::array<FieldRole, static_cast<std::size_t>(boost::beast::http::field::xref) + 1> roles{};
  for (const ActedField& f : kActedFields) roles[static_cast<std::size_t>(f.field)] = f.role;
  return roles;
}();

inline FieldRole roleOf(boost::beast::http::field field) {
  const auto i = static_cast<std::size_t>(field);
  return i < kRoleByField.size() ? kRoleByField[i] : FieldRole::kNone;
}

// Whether `name`, made of letters, digits and '-', names row I of kActedFields.
template <std::size_t I>
bool isActedField(std::string_view name) {
  constexpr std::string_view lower = kActedFields[I].name;
  return name.size() == lower.size() && base::equalsFolded<lower.size()>(name.data(), lower.data());
}

// The role of the field `name`, made of letters, digits and '-', compared with each row in turn.
template <std::size_t... I>
FieldRole roleOf(std::string_view name, std::index_sequence<I...>) {
  FieldRole role = FieldRole::kNone;
  static_cast<void>(((isActedField<I>(name) && (role = kActedFields[I].role, true)) || ...));
  return role;
}
inline FieldRole roleOf(std::string_view name) {
  return roleOf(name, std::make_index_sequence<std::size(kActedFields)>());
}

}  // namespace server::detail

#endif  // SERVER_HTTP_REQUEST_PARSER_INTERNAL_H_
