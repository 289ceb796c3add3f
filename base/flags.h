// The command line: one option, listen-addr.
//
// Pure and thread-safe: parsing returns what to print and how to exit, and main acts on it.
#ifndef BASE_FLAGS_H_
#define BASE_FLAGS_H_

#include <span>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kDefaultListenAddr = ":5000";

struct Flags {
  // -1: carry on and serve; otherwise print `message` to standard error and exit with it (2).
  int exitCode = -1;
  std::string message;
  std::string listenAddr{kDefaultListenAddr};
};

// The usage text for a program invoked as `program`, ending with a line end.
std::string usageText(std::string_view program);

// Parses `args` (the arguments after the program's path). One or two leading dashes; the value
// after '=' in the same argument or as the next argument; parsing stops at the first argument
// that does not begin with a dash, at a lone "-", or just after "--"; the last value wins.
// -h / -help / --help (with or without a value) give the usage text alone and exit code 2;
// errors give their line, then the usage text, and exit code 2.
Flags parseFlags(std::string_view program, std::span<const std::string_view> args);

}  // namespace base

#endif  // BASE_FLAGS_H_
