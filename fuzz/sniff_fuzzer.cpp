// Content sniffing: a usable Content-Type value for any body, from its first kSniffLength bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/pieces.h"
#include "server/http/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view type = server::sniffContentType(body);
  fuzz::require(!type.empty(), "a type is never empty");
  for (char c : type) {
    fuzz::require(c >= 0x20 && c < 0x7f, "a type is printable ASCII (a header field value)");
  }
  fuzz::require(type == server::sniffContentType(body.substr(0, server::kSniffLength)),
                "bytes past kSniffLength do not matter");
  return 0;
}
