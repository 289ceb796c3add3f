// The command line: the input is split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "fuzz/pieces.h"

namespace {

constexpr std::string_view kProgram = "tictactoe-bot";

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> args;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    args.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> args =
      split(std::string_view(reinterpret_cast<const char*>(data), size));
  const base::Flags flags = base::parseFlags(kProgram, args);
  if (flags.exitCode != -1) {
    fuzz::require(flags.exitCode == 2, "a command line that does not serve exits with 2");
    fuzz::require(flags.message.ends_with(base::usageText(kProgram)),
                  "a refusal ends with the usage text");
    return 0;
  }
  fuzz::require(flags.message.empty(), "serving prints nothing");
  // Parsing stops at the first argument that is not a flag: what follows it is never read.
  args.push_back("stop");
  args.push_back("-no-such-flag");
  const base::Flags longer = base::parseFlags(kProgram, args);
  fuzz::require(longer.exitCode == -1 && longer.listenAddr == flags.listenAddr,
                "arguments after a non-flag are ignored");
  return 0;
}
