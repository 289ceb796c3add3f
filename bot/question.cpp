// The question decoder: a byte-driven state machine over one JSON value.
//
// Only two objects are decoded, the question and its "board"; every other object or array is
// skipped, and for those the decoder keeps one bit per open level (array or object) and nothing
// else. Inside a string, runs of plain bytes are handled in tight loops, so a body fed whole
// costs a handful of branches per token. A type mismatch is remembered, the rest of the value
// is skipped (and checked) without keeping anything, and the mismatch is reported when the
// value ends; a syntax error or a limit ends the decode at once.
#include "bot/question.h"

#include <array>
#include <string>

#include "bot/utf8.h"

namespace bot {
namespace {

using Byte = unsigned char;

// What the value being read goes into.
enum class Target : std::uint8_t { kSkip, kQuestion, kText, kInteger, kBoard };

enum class Mode : std::uint8_t {
  kValue,        // a value must start here
  kArrayFirst,   // after '[': a value or ']'
  kObjectFirst,  // after '{': a key or '}'
  kKey,          // after ',' in an object: a key
  kColon,        // after a key
  kAfterValue,   // after a member or an element: ',' or the closing bracket
  kString,       // inside a key or a string value
  kEscape,       // after a backslash
  kHex,          // inside the four digits of \u
  kUtf8,         // inside a multi-byte UTF-8 sequence
  kNumber,
  kLiteral,
  kDone,
  kFailed,
};

// Where the characters of the string being read go.
enum class Sink : std::uint8_t { kSkip, kKey, kText };

// Where a number is in its grammar. kZero, kInt, kFrac and kExp may end the number.
enum class Num : std::uint8_t { kMinus, kZero, kInt, kDot, kFrac, kE, kExpSign, kExp };

constexpr std::size_t kLongestKey = 12;  // "player-index"
constexpr std::uint64_t kMaxPositive = 9'223'372'036'854'775'807u;

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
// The same for a string that is skipped, where UTF-8 is never checked.
constexpr std::array<bool, 256> kSkippable = [] {
  std::array<bool, 256> t = kPlain;
  for (std::size_t c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

constexpr bool isSpace(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool isDigit(Byte c) { return c >= '0' && c <= '9'; }
constexpr int hexDigit(Byte c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr char foldAscii(Byte c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

struct QuestionField {
  std::string_view key;
  Target target;
  std::string QuestionMessage::*text;
  std::int64_t QuestionMessage::*integer;
};
// No two keys of the question (nor of the board) are equal once case is folded, so a folded
// comparison finds the same field as an exact match would.
constexpr QuestionField kQuestionFields[] = {
    {"game-id", Target::kText, &QuestionMessage::GameID, nullptr},
    {"action", Target::kText, &QuestionMessage::Action, nullptr},
    {"game", Target::kText, &QuestionMessage::Game, nullptr},
    {"players", Target::kInteger, nullptr, &QuestionMessage::Players},
    {"board", Target::kBoard, nullptr, nullptr},
    {"you", Target::kText, &QuestionMessage::You, nullptr},
    {"player-index", Target::kInteger, nullptr, &QuestionMessage::PlayerIndex},
};
constexpr std::string_view kCellKeys[9] = {"0-0", "0-1", "0-2", "1-0", "1-1",
                                           "1-2", "2-0", "2-1", "2-2"};
constexpr std::string Plate::*kCells[9] = {&Plate::Cell00, &Plate::Cell01, &Plate::Cell02,
                                           &Plate::Cell10, &Plate::Cell11, &Plate::Cell12,
                                           &Plate::Cell20, &Plate::Cell21, &Plate::Cell22};
constexpr std::string_view kLiterals[3] = {"true", "false", "null"};

// Names a byte for an error text: the character when it is printable, its code otherwise.
std::string describe(Byte c) {
  if (c >= 0x20 && c < 0x7F) {
    return c == '\'' ? std::string("character '\\''")
                     : std::string("character '") + static_cast<char>(c) + "'";
  }
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHexDigits[c >> 4] + kHexDigits[c & 0xF];
}

}  // namespace

struct QuestionDecoder::State {
  QuestionMessage msg;
  std::string error;
  Mode mode = Mode::kValue;
  Target target = Target::kQuestion;
  bool mismatched = false;        // a type mismatch waits for the end of the value
  std::uint8_t decodedDepth = 0;  // 1 inside the question, 2 inside its board
  std::size_t skippedDepth = 0;   // skipped containers open inside those
  std::size_t textBytes = 0;      // the kept texts together

  // The field the current value is decoded into, and its name for error texts.
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
  std::string_view fieldKey;
  bool fieldInBoard = false;

  Sink sink = Sink::kSkip;
  bool readingKey = false;
  std::uint8_t keyLength = 0;
  bool keyMatchable = false;
  std::array<char, kLongestKey> key{};  // the key so far, case-folded

  std::uint32_t highSurrogate = 0;  // a \u escape of a high surrogate, waiting for its pair
  std::uint32_t hexValue = 0;
  std::uint8_t hexDigits = 0;
  utf8::Sequence sequence;

  Num num = Num::kZero;
  bool negative = false, fraction = false, exponent = false, overflow = false;
  std::uint64_t magnitude = 0;

  std::uint8_t literal = 0, literalPos = 0;

  // Bit i tells whether the skipped container at skipped depth i + 1 is an array.
  std::array<std::uint64_t, (kMaxNesting + 63) / 64> arrays{};

  Status status() const {
    return mode == Mode::kDone     ? Status::kDone
           : mode == Mode::kFailed ? Status::kFailed
                                   : Status::kNeedMore;
  }
  std::size_t depth() const { return decodedDepth + skippedDepth; }
  // Whether the innermost open container is an array; the decoded ones are objects.
  bool inArray() const {
    if (skippedDepth == 0) return false;
    const std::size_t i = skippedDepth - 1;
    return ((arrays[i / 64] >> (i % 64)) & 1) != 0;
  }

  void fail(std::string why) {
    error = std::move(why);
    mode = Mode::kFailed;
  }
  void syntax(Byte c, std::string_view where) {
    fail("unexpected " + describe(c) + " " + std::string(where));
  }

  // A value of the wrong type for the target: remembered, the value is then skipped.
  void mismatch(std::string_view what) {
    if (target == Target::kSkip) return;
    if (!mismatched) {
      mismatched = true;
      error = "cannot decode " + std::string(what);
      if (target == Target::kQuestion) {
        error += " as the question, which must be an object";
      } else {
        error += target == Target::kText      ? " into the text field \""
                 : target == Target::kInteger ? " into the integer field \""
                                              : " into the object field \"";
        error += fieldKey;
        error += fieldInBoard ? "\" of \"board\"" : "\"";
      }
    }
    target = Target::kSkip;
  }

  void endValue() {
    if (depth() == 0) {
      mode = mismatched ? Mode::kFailed : Mode::kDone;
    } else {
      mode = Mode::kAfterValue;
    }
  }

  void push(bool isArray) {
    if (depth() >= kMaxNesting) {
      fail("objects and arrays nest deeper than " + std::to_string(kMaxNesting) + " levels");
      return;
    }
    const std::size_t i = skippedDepth++;
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    arrays[i / 64] = isArray ? arrays[i / 64] | bit : arrays[i / 64] & ~bit;
    mode = isArray ? Mode::kArrayFirst : Mode::kObjectFirst;
  }

  void close() {
    if (skippedDepth > 0) {
      --skippedDepth;
    } else {
      --decodedDepth;
    }
    endValue();
  }

  void beginString(bool isKey, Sink to) {
    readingKey = isKey;
    sink = to;
    highSurrogate = 0;
    mode = Mode::kString;
  }

  void beginKey() {
    if (skippedDepth > 0 || mismatched) {
      beginString(true, Sink::kSkip);
      return;
    }
    keyLength = 0;
    keyMatchable = true;
    beginString(true, Sink::kKey);
  }

  void resolveKey() {
    target = Target::kSkip;
    if (sink != Sink::kKey || !keyMatchable) return;
    const std::string_view k(key.data(), keyLength);
    if (decodedDepth == 2) {
      if (k.size() == 3 && k[0] >= '0' && k[0] <= '2' && k[1] == '-' && k[2] >= '0' &&
          k[2] <= '2') {
        const auto cell = static_cast<std::size_t>((k[0] - '0') * 3 + (k[2] - '0'));
        target = Target::kText;
        text = &(msg.Board.*kCells[cell]);
        fieldKey = kCellKeys[cell];
        fieldInBoard = true;
      }
      return;
    }
    for (const QuestionField& f : kQuestionFields) {
      if (f.key != k) continue;
      target = f.target;
      if (f.text != nullptr) text = &(msg.*f.text);
      if (f.integer != nullptr) integer = &(msg.*f.integer);
      fieldKey = f.key;
      fieldInBoard = false;
      return;
    }
  }

  void beginValue(Byte c) {
    switch (c) {
      case '{':
        if (target == Target::kQuestion || target == Target::kBoard) {
          decodedDepth = target == Target::kQuestion ? 1 : 2;
          mode = Mode::kObjectFirst;
          return;
        }
        mismatch("an object");
        push(false);
        return;
      case '[':
        mismatch("an array");
        push(true);
        return;
      case '"':
        if (target == Target::kText) {
          textBytes -= text->size();
          text->clear();
          beginString(false, Sink::kText);
          return;
        }
        mismatch("a string");
        beginString(false, Sink::kSkip);
        return;
      case 't':
      case 'f':
      case 'n':
        if (c != 'n') mismatch(c == 't' ? "true" : "false");
        literal = c == 't' ? 0 : c == 'f' ? 1 : 2;
        literalPos = 1;
        mode = Mode::kLiteral;
        return;
      default:
        if (c != '-' && !isDigit(c)) {
          syntax(c, "where a value should begin");
          return;
        }
        if (target != Target::kInteger) mismatch("a number");
        negative = c == '-';
        fraction = exponent = overflow = false;
        magnitude = negative ? 0 : c - std::uint64_t{'0'};
        num = negative ? Num::kMinus : c == '0' ? Num::kZero : Num::kInt;
        mode = Mode::kNumber;
        return;
    }
  }

  void literalByte(Byte c) {
    const std::string_view word = kLiterals[literal];
    if (c != static_cast<Byte>(word[literalPos])) {
      syntax(c, "in the literal " + std::string(word));
    } else if (++literalPos == word.size()) {
      endValue();
    }
  }

  // ---- Numbers.

  void addDigit(Byte c) {
    if (target != Target::kInteger || overflow) return;
    const std::uint64_t digit = c - std::uint64_t{'0'};
    const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
    if (magnitude > (limit - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }

  void endNumber() {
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

  const Byte* badNumber(Byte c, const Byte* p) {
    syntax(c, "in a number");
    return p;
  }
  const Byte* endNumberAt(const Byte* p) {
    endNumber();
    return p;
  }

  // Returns where the number stopped: at `end`, or at the byte after it, which is not consumed.
  const Byte* numberBytes(const Byte* p, const Byte* end) {
    for (; p < end; ++p) {
      const Byte c = *p;
      switch (num) {
        case Num::kMinus:
          if (!isDigit(c)) return badNumber(c, p);
          num = c == '0' ? Num::kZero : Num::kInt;
          addDigit(c);
          break;
        case Num::kInt:
          if (isDigit(c)) {
            addDigit(c);
            break;
          }
          [[fallthrough]];
        case Num::kZero:
          if (c == '.') {
            num = Num::kDot;
            fraction = true;
          } else if (c == 'e' || c == 'E') {
            num = Num::kE;
            exponent = true;
          } else {
            return endNumberAt(p);
          }
          break;
        case Num::kDot:
          if (!isDigit(c)) return badNumber(c, p);
          num = Num::kFrac;
          break;
        case Num::kFrac:
          if (c == 'e' || c == 'E') {
            num = Num::kE;
            exponent = true;
          } else if (!isDigit(c)) {
            return endNumberAt(p);
          }
          break;
        case Num::kE:
          if (c == '+' || c == '-') {
            num = Num::kExpSign;
            break;
          }
          [[fallthrough]];
        case Num::kExpSign:
          if (!isDigit(c)) return badNumber(c, p);
          num = Num::kExp;
          break;
        case Num::kExp:
          if (!isDigit(c)) return endNumberAt(p);
          break;
      }
    }
    return p;
  }

  bool numberCanEnd() const {
    return num == Num::kZero || num == Num::kInt || num == Num::kFrac || num == Num::kExp;
  }

  // ---- Strings.

  bool appendText(const Byte* s, std::size_t n) {
    if (n > kMaxQuestionTexts - textBytes) {
      fail("the texts of the question exceed " + std::to_string(kMaxQuestionTexts) + " bytes");
      return false;
    }
    textBytes += n;
    text->append(reinterpret_cast<const char*>(s), n);
    return true;
  }

  void keyChar(char folded) {
    if (keyLength < kLongestKey) {
      key[keyLength++] = folded;
    } else {
      keyMatchable = false;
    }
  }

  bool emitCodePoint(std::uint32_t cp) {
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

  void endString() {
    if (readingKey) {
      resolveKey();
      mode = Mode::kColon;
    } else {
      endValue();
    }
  }

  // A byte inside a string that is not part of a plain run.
  void stringByte(Byte c) {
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

  // Returns whether the byte was consumed; a byte that breaks the sequence is read again.
  bool sequenceByte(Byte c) {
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
    // Each byte read so far begins no valid sequence: one replacement each.
    for (std::size_t i = 0; i < sequence.have; ++i) {
      if (!emitCodePoint(utf8::kReplacement)) return true;
    }
    return false;
  }

  void escapeByte(Byte c) {
    std::uint32_t cp = 0;
    switch (c) {
      case 'u':
        hexValue = 0;
        hexDigits = 0;
        mode = Mode::kHex;
        return;
      case '"':
      case '\\':
      case '/':
        cp = c;
        break;
      case 'b':
        cp = '\b';
        break;
      case 'f':
        cp = '\f';
        break;
      case 'n':
        cp = '\n';
        break;
      case 'r':
        cp = '\r';
        break;
      case 't':
        cp = '\t';
        break;
      default:
        syntax(c, "after a backslash in a string");
        return;
    }
    mode = Mode::kString;
    if (highSurrogate != 0) {
      highSurrogate = 0;
      if (!emitCodePoint(utf8::kReplacement)) return;
    }
    emitCodePoint(cp);
  }

  void hexByte(Byte c) {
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

  // Reads a string until a byte that needs more than copying (or skipping); returns after it.
  const Byte* stringBytes(const Byte* p, const Byte* end) {
    if (sink == Sink::kSkip) {
      while (p < end && kSkippable[*p]) ++p;
    } else if (highSurrogate == 0 && sink == Sink::kText) {
      const Byte* run = p;
      while (p < end && kPlain[*p]) ++p;
      if (p != run && !appendText(run, static_cast<std::size_t>(p - run))) return end;
    } else if (highSurrogate == 0) {
      for (; p < end && kPlain[*p]; ++p) keyChar(foldAscii(*p));
    }
    if (p == end) return p;
    stringByte(*p);
    return p + 1;
  }

  // ---- The token loop.

  static const Byte* skipSpace(const Byte* p, const Byte* end) {
    while (p < end && isSpace(*p)) ++p;
    return p;
  }

  Status feed(const Byte* p, const Byte* end) {
    while (p < end) {
      switch (mode) {
        case Mode::kValue:
          if ((p = skipSpace(p, end)) == end) break;
          beginValue(*p++);
          break;
        case Mode::kArrayFirst:
          if ((p = skipSpace(p, end)) == end) break;
          target = Target::kSkip;
          if (*p == ']') {
            ++p;
            close();
          } else {
            mode = Mode::kValue;
          }
          break;
        case Mode::kObjectFirst:
        case Mode::kKey:
          if ((p = skipSpace(p, end)) == end) break;
          if (*p == '"') {
            beginKey();
          } else if (*p == '}' && mode == Mode::kObjectFirst) {
            close();
          } else {
            syntax(*p, "where an object key should begin");
          }
          ++p;
          break;
        case Mode::kColon:
          if ((p = skipSpace(p, end)) == end) break;
          if (*p == ':') {
            mode = Mode::kValue;
          } else {
            syntax(*p, "after an object key");
          }
          ++p;
          break;
        case Mode::kAfterValue: {
          if ((p = skipSpace(p, end)) == end) break;
          const bool array = inArray();
          if (*p == ',') {
            target = Target::kSkip;
            mode = array ? Mode::kValue : Mode::kKey;
          } else if (*p == (array ? ']' : '}')) {
            close();
          } else {
            syntax(*p, array ? "after an array element" : "after an object member");
          }
          ++p;
          break;
        }
        case Mode::kString:
          p = stringBytes(p, end);
          break;
        case Mode::kEscape:
          escapeByte(*p++);
          break;
        case Mode::kHex:
          hexByte(*p++);
          break;
        case Mode::kUtf8:
          if (sequenceByte(*p)) ++p;
          break;
        case Mode::kNumber:
          p = numberBytes(p, end);
          break;
        case Mode::kLiteral:
          literalByte(*p++);
          break;
        case Mode::kDone:
        case Mode::kFailed:
          return status();
      }
    }
    return status();
  }

  Status finish() {
    if (mode == Mode::kValue && depth() == 0) {
      fail("EOF");
    } else if (mode == Mode::kNumber && depth() == 0 && numberCanEnd()) {
      endNumber();
    } else if (mode != Mode::kDone && mode != Mode::kFailed) {
      fail("unexpected EOF");
    }
    return status();
  }
};

QuestionDecoder::QuestionDecoder() : state_(std::make_unique<State>()) {}
QuestionDecoder::~QuestionDecoder() = default;

QuestionDecoder::Status QuestionDecoder::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  return state_->feed(p, p + bytes.size());
}

QuestionDecoder::Status QuestionDecoder::finish() { return state_->finish(); }
QuestionDecoder::Status QuestionDecoder::status() const { return state_->status(); }
const QuestionMessage& QuestionDecoder::message() const { return state_->msg; }
const std::string& QuestionDecoder::error() const { return state_->error; }

}  // namespace bot
