/*
 * Turns the arguments into a Flags value in one forward pass and builds the text printed about
 * them. Errors and help requests leave through failWith, which puts usageText after its line;
 * other paths return the Flags filled so far with exitCode still -1.
 */
#include "base/flags.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {
namespace {

constexpr std::string_view kListenAddrName = "listen-addr";
constexpr std::string_view kListenAddrHelp = "server listen address";

// `text` in double quotes, with backslash escapes for quotes, backslashes and control bytes.
std::string quote(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Tested on the unsigned value, so bytes from 0x80 up pass through unchanged where char is
        // signed. Byte 0x1b gives \x1b.
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Flags failWith(std::string_view program, std::string line) {
  Flags flags;
  flags.exitCode = 2;
  flags.message = std::move(line);
  // Help passes an empty line and gets the usage text with no blank line before it.
  if (!flags.message.empty()) flags.message += '\n';
  flags.message += usageText(program);
  return flags;
}

}  // namespace

std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n  -";
  text += kListenAddrName;
  text += " string\n    \t";
  text += kListenAddrHelp;
  text += " (default ";
  text += quote(kDefaultListenAddr);
  text += ")\n";
  return text;
}

Flags parseFlags(std::string_view program, std::span<const std::string_view> args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The size test comes first, so an empty argument is never indexed.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    // At most two dashes are stripped, so "---x" leaves "-x" and ends here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith(program, "bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    const std::size_t equals = name.find('=');
    const bool hasValue = equals != std::string_view::npos;
    if (hasValue) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Compared after the value is cut off, so "-h=1" is help too.
    if (name == "h" || name == "help") return failWith(program, "");
    if (name != kListenAddrName) {
      return failWith(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 == args.size()) {
        return failWith(program, "flag needs an argument: -" + std::string(name));
      }
      // Taken whatever it looks like, even "-h"; moving i keeps it from being parsed as an option.
      value = args[++i];
    }
    flags.listenAddr = value;
  }
  return flags;
}

}  // namespace base
