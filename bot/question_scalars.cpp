// The question decoder's readers of strings, numbers and literals, a byte at a time.
//
// Strings: escapes are decoded, a \u escape of a surrogate is paired with the next one when that
// is its other half and otherwise becomes U+FFFD, and each byte that begins no valid UTF-8
// sequence becomes U+FFFD. Keys are case-folded as they are read and kept only as far as they
// could still name a field.
#include <array>
#include <string>

#include "bot/question_state.h"

namespace bot {
namespace {

constexpr std::uint64_t kMaxPositive = 9'223'372'036'854'775'807u;
constexpr std::string_view kLiterals[3] = {"true", "false", "null"};

constexpr int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using State = detail::QuestionState;

}  // namespace

// ---- Strings.

void State::beginString(bool isKey, Sink to) {
  readingKey = isKey;
  sink = to;
  highSurrogate = 0;
  mode = Mode::kString;
}

// Reads on until a byte that needs more than copying (or skipping), and handles that byte.
const State::Byte* State::stringBytes(const Byte* p, const Byte* end) {
  const Byte* const run = p;
  if (sink == Sink::kSkip) {
    p = plainRun<true>(p, end);
  } else if (highSurrogate == 0) {
    p = plainRun<false>(p, end);
    const auto n = static_cast<std::size_t>(p - run);
    if (sink == Sink::kText) {
      if (n != 0 && !appendText(run, n)) return end;
    } else if (keyMatchable) {
      for (std::size_t i = 0; i < n; ++i) keyChar(foldAscii(run[i]));
    }
  }
  if (p == end) return p;
  stringByte(*p);
  return p + 1;
}

void State::stringByte(Byte c) {
  if (c == '\\') {
    mode = Mode::kEscape;
    return;
  }
  if (highSurrogate != 0) {
    highSurrogate = 0;
    if (!emitCodePoint(utf8::kReplacement)) return;
  }
  if (c == '"') {
    endString();
  } else if (c < 0x20) {
    syntax(c, "inside a string");
  } else if (c < 0x80) {
    emitCodePoint(c);
  } else if (sink != Sink::kSkip) {
    if (sequence.begin(c)) {
      mode = Mode::kUtf8;
    } else {
      emitCodePoint(utf8::kReplacement);
    }
  }
}

bool State::emitCodePoint(std::uint32_t cp) {
  switch (sink) {
    case Sink::kSkip:
      return true;
    case Sink::kKey:
      // Under simple case folding only these two non-ASCII characters fold to ASCII letters.
      if (cp < 0x80) {
        keyChar(foldAscii(static_cast<Byte>(cp)));
      } else if (cp == 0x17F || cp == 0x212A) {
        keyChar(cp == 0x17F ? 's' : 'k');
      } else {
        keyMatchable = false;
      }
      return true;
    case Sink::kText:
      break;
  }
  std::array<Byte, 4> bytes{};
  return appendText(bytes.data(), utf8::encode(cp, bytes.data()));
}

// Returns whether the byte was consumed; a byte that breaks the sequence is read again.
bool State::sequenceByte(Byte c) {
  const utf8::Step step = sequence.next(c);
  if (step == utf8::Step::kMore) return true;
  mode = Mode::kString;
  if (step == utf8::Step::kComplete) {
    if (sink == Sink::kText) {
      appendText(sequence.bytes.data(), sequence.length);
    } else {
      emitCodePoint(sequence.codePoint());
    }
    return true;
  }
  // None of the bytes read so far begins a valid sequence: one replacement each.
  for (std::size_t i = 0; i < sequence.have; ++i) {
    if (!emitCodePoint(utf8::kReplacement)) return true;
  }
  return false;
}

void State::escapeByte(Byte c) {
  constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
  if (c == 'u') {
    hexValue = 0;
    hexDigits = 0;
    mode = Mode::kHex;
    return;
  }
  const std::size_t i = kFrom.find(static_cast<char>(c));
  if (i == std::string_view::npos) {
    syntax(c, "after a backslash in a string");
    return;
  }
  mode = Mode::kString;
  if (highSurrogate != 0) {
    highSurrogate = 0;
    if (!emitCodePoint(utf8::kReplacement)) return;
  }
  emitCodePoint(static_cast<Byte>(kTo[i]));
}

void State::hexByte(Byte c) {
  const int digit = hexDigit(c);
  if (digit < 0) {
    syntax(c, "in a \\u escape of a string");
    return;
  }
  hexValue = hexValue * 16 + static_cast<std::uint32_t>(digit);
  if (++hexDigits < 4) return;
  mode = Mode::kString;
  const std::uint32_t unit = hexValue;
  if (highSurrogate != 0) {
    const std::uint32_t high = highSurrogate;
    highSurrogate = 0;
    if (utf8::isLowSurrogate(unit)) {
      emitCodePoint(utf8::combine(high, unit));
      return;
    }
    if (!emitCodePoint(utf8::kReplacement)) return;
  }
  if (utf8::isHighSurrogate(unit)) {
    highSurrogate = unit;
  } else {
    emitCodePoint(utf8::isLowSurrogate(unit) ? utf8::kReplacement : unit);
  }
}

// ---- Numbers. Only an integer field keeps one, so only there are the digits added up.

void State::beginNumber(Byte c) {
  negative = c == '-';
  fraction = exponent = overflow = false;
  magnitude = 0;
  num = negative ? Num::kMinus : c == '0' ? Num::kZero : Num::kInt;
  if (!negative) addDigit(c);
  mode = Mode::kNumber;
}

void State::addDigit(Byte c) {
  if (target != Target::kInteger || overflow) return;
  const std::uint64_t digit = c - std::uint64_t{'0'};
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  if (magnitude > (limit - digit) / 10) {
    overflow = true;
  } else {
    magnitude = magnitude * 10 + digit;
  }
}

bool State::numberCanEnd() const {
  return num == Num::kZero || num == Num::kInt || num == Num::kFrac || num == Num::kExp;
}

void State::endNumber() {
  if (target == Target::kInteger) {
    if (fraction) {
      mismatch("a number with a fraction");
    } else if (exponent) {
      mismatch("a number with an exponent");
    } else if (overflow) {
      mismatch("a number outside the signed 64-bit range");
    } else {
      *integer = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    }
  }
  endValue();
}

// Returns where the number stopped: at `end`, or at the byte after it, which is not consumed.
const State::Byte* State::numberBytes(const Byte* p, const Byte* end) {
  for (; p < end; ++p) {
    const Byte c = *p;
    const bool digit = isDigit(c);
    switch (num) {
      case Num::kMinus:
      case Num::kDot:
      case Num::kExpSign:
        if (!digit) {
          syntax(c, "in a number");
          return p;
        }
        if (num == Num::kMinus) {
          num = c == '0' ? Num::kZero : Num::kInt;
          addDigit(c);
        } else {
          num = num == Num::kDot ? Num::kFrac : Num::kExp;
        }
        break;
      case Num::kE:
        if (c == '+' || c == '-') {
          num = Num::kExpSign;
        } else if (digit) {
          num = Num::kExp;
        } else {
          syntax(c, "in a number");
          return p;
        }
        break;
      case Num::kInt:
      case Num::kZero:
      case Num::kFrac:
      case Num::kExp: {
        const bool integerPart = num == Num::kZero || num == Num::kInt;
        if (digit && num != Num::kZero) {
          if (num == Num::kInt) addDigit(c);
        } else if (c == '.' && integerPart) {
          num = Num::kDot;
          fraction = true;
        } else if ((c == 'e' || c == 'E') && num != Num::kExp) {
          num = Num::kE;
          exponent = true;
        } else {
          endNumber();
          return p;
        }
        break;
      }
    }
  }
  return p;
}

// ---- Literals.

void State::beginLiteral(Byte c) {
  literal = c == 't' ? 0 : c == 'f' ? 1 : 2;
  literalPos = 1;
  mode = Mode::kLiteral;
}

void State::literalByte(Byte c) {
  const std::string_view word = kLiterals[literal];
  if (c != static_cast<Byte>(word[literalPos])) {
    syntax(c, "in the literal " + std::string(word));
  } else if (++literalPos == word.size()) {
    endValue();
  }
}

}  // namespace bot
