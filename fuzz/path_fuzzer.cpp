// Request targets and path cleaning. The first byte says whether the method is CONNECT; the rest
// is the target. A redirect to escapePath(cleanPath(path)) must land on a canonical path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/pieces.h"
#include "server/path.h"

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

  const server::Target parsed = server::parseTarget(target, isConnect);
  if (!parsed.ok || !parsed.hasPath) return 0;
  fuzz::require(parsed.path.find('\0') == std::string::npos, "a decoded path holds no NUL");
  const std::string location = server::escapePath(server::cleanPath(parsed.path));
  const server::Target again = server::parseTarget(location, false);
  fuzz::require(again.ok && again.hasPath && again.rawQuery.empty(), "a Location parses");
  fuzz::require(again.path == server::cleanPath(parsed.path), "a Location decodes to its path");
  return 0;
}
