// The question decoder's structure, a byte at a time: values, objects, arrays and keys.
//
// Two readers share one state. The byte-at-a-time reader (feed's loop, with the scalar
// readers of question_scalars.cpp) handles everything. In front of it, while no type mismatch
// waits and unless told to read byte at a time, members() (question_direct.cpp) reads each
// member of the question and its board that lies whole in the piece in its common form, so
// that a body fed in one piece costs a few tight loops per member; the byte-at-a-time reader
// takes over at the first member that does not.
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "bot/question_state.h"

namespace bot {
namespace {

using Byte = unsigned char;
using State = detail::QuestionState;

// Names a byte for an error text: the character when it is printable, its code otherwise.
std::string describe(Byte c) {
  if (c == '\'') return "character '\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHexDigits[c >> 4] + kHexDigits[c & 0xF];
}

}  // namespace

// ---- Failures.

void State::fail(std::string why) {
  error = std::move(why);
  mode = Mode::kFailed;
}

void State::syntax(Byte c, std::string_view where) {
  fail("unexpected " + describe(c) + " " + std::string(where));
}

void State::textsTooLong() {
  fail("the texts of the question exceed " + std::to_string(maxTexts) + " bytes");
}

// The current text would take the kept texts past the cap. A cell may yet turn out longer than
// the cap, and so than any "you": then all an answer can read of it is that it is another mark,
// and it is kept as kLongCell. So a cell's bytes are dropped from here on and only measured,
// and the end of the string decides (endString). Any other text fails now.
bool State::overflowText(std::size_t n) {
  if (!fieldInBoard) {
    textsTooLong();
    return false;
  }
  cellBytes = text->size() + n;
  dropText();
  measuringCell = true;
  return true;
}

// Empties the current text field, which a new value replaces, and gives back its storage, so
// that what the decoder holds is what it keeps.
void State::dropText() {
  textBytes -= text->size();
  std::string().swap(*text);
}

// A value of the wrong type for its target: remembered, and the value is skipped.
void State::mismatch(std::string_view what) {
  if (target == Target::kSkip) return;
  // Everything after a mismatch is skipped, so this one is the first.
  mismatched = true;
  error = "cannot decode " + std::string(what);
  if (target == Target::kQuestion) {
    error += " as the question, which must be an object";
  } else {
    const bool textField = target == Target::kText || target == Target::kCheckedText;
    error += textField                    ? " into the text field \""
             : target == Target::kInteger ? " into the integer field \""
                                          : " into the object field \"";
    error += fieldKey;
    error += fieldInBoard ? "\" of \"board\"" : "\"";
  }
  target = Target::kSkip;
}

// ---- Keys.

void State::beginKey() {
  if (skippedDepth > 0 || mismatched) {
    beginString(true, Sink::kSkip);
    return;
  }
  keyLength = 0;
  keyMatchable = true;
  beginString(true, Sink::kKey);
}

void State::endString() {
  if (!readingKey) {
    if (measuringCell) {
      measuringCell = false;
      if (cellBytes <= maxTexts || kLongCell.size() > maxTexts - textBytes) {
        textsTooLong();
        return;
      }
      text->assign(kLongCell);
      textBytes += kLongCell.size();
    }
    endValue();
    return;
  }
  target = Target::kSkip;
  if (sink == Sink::kKey && keyMatchable) resolveKey(std::string_view(key.data(), keyLength));
  mode = Mode::kColon;
}

// ---- Containers and values.

// Whether the innermost open container is an array; the decoded ones are objects.
bool State::inArray() const {
  if (skippedDepth == 0) return false;
  const std::size_t i = skippedDepth - 1;
  return ((arraysWord(i) >> (i % 64)) & 1) != 0;
}

void State::push(bool isArray) {
  if (depth() >= kMaxNesting) {
    fail("objects and arrays nest deeper than " + std::to_string(kMaxNesting) + " levels");
    return;
  }
  const std::size_t i = skippedDepth++;
  if (i >= kNearLevels && !deepArrays) {
    deepArrays = std::make_unique_for_overwrite<std::uint64_t[]>(kDeepWords);
  }
  const std::uint64_t bit = std::uint64_t{1} << (i % 64);
  std::uint64_t& word = arraysWord(i);
  word = isArray ? word | bit : word & ~bit;
  mode = isArray ? Mode::kArrayFirst : Mode::kObjectFirst;
}

void State::close() {
  if (skippedDepth > 0) {
    --skippedDepth;
  } else {
    --decodedDepth;
  }
  endValue();
}

void State::beginValue(Byte c) {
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
        dropText();
        beginString(false, Sink::kText);
        return;
      }
      if (target == Target::kCheckedText) {
        beginString(false, Sink::kSkip);
        return;
      }
      mismatch("a string");
      beginString(false, Sink::kSkip);
      return;
    case 't':
    case 'f':
      mismatch(c == 't' ? "true" : "false");
      beginLiteral(c);
      return;
    case 'n':
      beginLiteral(c);  // null leaves every target as it is
      return;
    default:
      if (c != '-' && !isDigit(c)) {
        syntax(c, "where a value should begin");
        return;
      }
      if (target != Target::kInteger) mismatch("a number");
      beginNumber(c);
      return;
  }
}

// A byte, not white space, after '{', a key, a member or an element.
void State::structureByte(Byte c) {
  if (mode == Mode::kAfterValue) {
    const bool array = inArray();
    if (c == ',') {
      target = Target::kSkip;
      mode = array ? Mode::kValue : Mode::kKey;
    } else if (c == (array ? ']' : '}')) {
      close();
    } else {
      syntax(c, array ? "after an array element" : "after an object member");
    }
  } else if (mode == Mode::kColon) {
    if (c == ':') {
      mode = Mode::kValue;
    } else {
      syntax(c, "after an object key");
    }
  } else if (c == '"') {
    beginKey();
  } else if (c == '}' && mode == Mode::kObjectFirst) {
    close();
  } else {
    syntax(c, "where an object key should begin");
  }
}

// ---- The loop.

State::Status State::feed(const Byte* p, const Byte* const end) {
  const Byte* const first = p;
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
      case Mode::kAfterValue:
        if (skippedDepth == 0 && !mismatched && wholeMembers) {
          p = members(first, p, end);
          if (mode != Mode::kObjectFirst && mode != Mode::kKey && mode != Mode::kAfterValue) {
            break;
          }
        }
        [[fallthrough]];
      case Mode::kColon:
        if ((p = skipSpace(p, end)) == end) break;
        structureByte(*p++);
        break;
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

State::Status State::finish() {
  if (mode == Mode::kValue && depth() == 0) {
    fail("EOF");
  } else if (mode == Mode::kNumber && depth() == 0 && numberCanEnd()) {
    endNumber();
  } else if (mode != Mode::kDone && mode != Mode::kFailed) {
    fail("unexpected EOF");
  }
  return status();
}

// ---- The interface.

QuestionDecoder::QuestionDecoder(std::size_t maxTexts, Reading reading) {
  static_assert(sizeof(State) <= kStateSize && alignof(State) <= alignof(std::max_align_t));
  new (state_) State;
  state().maxTexts = maxTexts;
  state().wholeMembers = reading == Reading::kWholeMembersInPlace;
}
QuestionDecoder::~QuestionDecoder() { state().~State(); }

State& QuestionDecoder::state() { return *std::launder(reinterpret_cast<State*>(state_)); }
const State& QuestionDecoder::state() const {
  return *std::launder(reinterpret_cast<const State*>(state_));
}

QuestionDecoder::Status QuestionDecoder::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  return state().feed(p, p + bytes.size());
}

QuestionDecoder::Status QuestionDecoder::finish() { return state().finish(); }
QuestionDecoder::Status QuestionDecoder::status() const { return state().status(); }
const QuestionMessage& QuestionDecoder::message() const { return state().msg; }
const std::string& QuestionDecoder::error() const { return state().error; }

}  // namespace bot
