// Request targets and path cleaning. The first byte says whether the method is CONNECT; the rest
// is the target. A redirect to escapePath(cleanPath(path)), with escapeQuery(query), must be a
// URI reference that lands on a canonical path with the query as sent. Host values too: what
// isValidHost takes holds no byte that could end or split the field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/pieces.h"
#include "server/http/path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool isConnect = (data[0] & 1) != 0;
  const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string clean = server::cleanPath(target);
  fuzz::require(clean.starts_with('/'), "a clean path starts with '/'");
  fuzz::require(server::cleanPath(clean) == clean, "cleanPath is idempotent");
  fuzz::require(clean.find("//") == std::string::npos, "a clean path has no empty segment");
  fuzz::require(clean.find("/./") == std::string::npos && !clean.ends_with("/."),
                "a clean path has no '.' segment");
  fuzz::require(clean.find("/../") == std::string::npos && !clean.ends_with("/.."),
                "a clean path has no '..' segment");

  server::Target parsed;
  server::parseTarget(target, isConnect, parsed);
  if (!parsed.ok || !parsed.hasPath) return 0;
  const std::string query = server::escapeQuery(parsed.rawQuery);
  const std::string location =
      server::escapePath(server::cleanPath(parsed.path)) + (query.empty() ? "" : "?" + query);
  constexpr std::string_view kUriBytes =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?%";
  fuzz::require(location.find_first_not_of(kUriBytes) == std::string::npos,
                "a Location holds only the bytes of a URI");
  // Parsed into an object that held another target, as a session reuses its own.
  server::Target again;
  server::parseTarget(target, isConnect, again);
  server::parseTarget(location, false, again);
  fuzz::require(again.ok && again.hasPath, "a Location parses");
  fuzz::require(again.path == server::cleanPath(parsed.path), "a Location decodes to its path");
  fuzz::require(again.rawQuery == query && server::escapeQuery(query) == query,
                "a Location keeps its escaped query as it is");
  if (server::isValidHost(target)) {
    fuzz::require(target.find_first_of(std::string_view("\0\r\n /@", 6)) == std::string::npos,
                  "a valid Host holds no NUL, line end, blank, slash or '@'");
  }
  return 0;
}
