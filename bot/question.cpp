// The question decoder's structure: values, objects, arrays, keys and the fields they name.
//
// Two readers share one state. The byte-at-a-time reader (feed's loop, with the scalar
// readers of question_scalars.cpp) handles everything. In front of it, while no type mismatch
// waits, members() reads whole members of the question and its board in their common forms,
// so that a body fed in one piece costs a few tight loops per member.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include "bot/question_state.h"

namespace bot {
namespace {

using Byte = unsigned char;
using State = detail::QuestionState;

constexpr std::string_view kCellKeys[9] = {"0-0", "0-1", "0-2", "1-0", "1-1",
                                           "1-2", "2-0", "2-1", "2-2"};
constexpr std::string Plate::*kCells[9] = {&Plate::Cell00, &Plate::Cell01, &Plate::Cell02,
                                           &Plate::Cell10, &Plate::Cell11, &Plate::Cell12,
                                           &Plate::Cell20, &Plate::Cell21, &Plate::Cell22};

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

// ---- Keys and fields.

// `name` is a key that holds no control character; its letters may be of either case.
void State::resolveKey(std::string_view name) {
  target = Target::kSkip;
  if (decodedDepth == 2) {
    const std::string_view k = name;  // "r-c", r and c from 0 to 2
    if (k.size() == 3 && k[0] >= '0' && k[0] <= '2' && k[1] == '-' && k[2] >= '0' && k[2] <= '2') {
      const auto cell = static_cast<std::size_t>((k[0] - '0') * 3 + (k[2] - '0'));
      target = Target::kText;
      text = &(msg.Board.*kCells[cell]);
      fieldKey = kCellKeys[cell];
      fieldInBoard = true;
    }
    return;
  }
  const QuestionField* f = fieldNamed(name);
  if (f == nullptr) return;
  target = f->target;
  if (f->text != nullptr) text = &(msg.*f->text);
  if (f->integer != nullptr) integer = &(msg.*f->integer);
  fieldKey = f->key;
  fieldInBoard = false;
}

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

// Reads whole members of the question or its board while each lies whole in [p, end) and has
// a common form: a key of plain characters, then a string of plain characters, an integer of
// at most 18 digits, null, or the board's opening brace. Any other member is left to the
// byte-at-a-time reader from its start, untouched. Returns where that reader goes on.
// REQUIRES: mode is kObjectFirst, kKey or kAfterValue inside the question or its board, and
// no mismatch waits.
const Byte* State::members(const Byte* p, const Byte* const end) {
  for (;;) {
    const Byte* q = skipSpace(p, end);
    if (q == end) return q;
    if (*q == ',' && mode == Mode::kAfterValue) {
      mode = Mode::kKey;
      p = q + 1;
      continue;
    }
    if (*q == '}' && mode != Mode::kKey) {
      close();
      if (mode != Mode::kAfterValue) return q + 1;  // the question is complete
      p = q + 1;
      continue;
    }
    if (*q != '"' || mode == Mode::kAfterValue) return q;
    if (!memberKey(++q, end)) return p;
    if (*q == '{' && target == Target::kBoard) {
      decodedDepth = 2;
      mode = Mode::kObjectFirst;
      p = q + 1;
      continue;
    }
    if (!memberScalar(q, end)) return p;
    mode = Mode::kAfterValue;
    p = q;
  }
}

// The steps of members(). Each reads its part of a member from `q` on, moving `q` past it, or
// returns false, for a member it leaves to the byte-at-a-time reader. Defined inline: each has
// one caller, into which it is folded.

// A key of plain characters (`q` just after its opening quote), resolved, and the colon after
// it: `q` is then where the value starts.
inline bool State::memberKey(const Byte*& q, const Byte* const end) {
  const Byte* const keyStart = q;
  q = plainRun<false>(q, end);
  if (q == end || *q != '"') return false;
  const auto keySize = static_cast<std::size_t>(q - keyStart);
  target = Target::kSkip;
  resolveKey(std::string_view(reinterpret_cast<const char*>(keyStart), keySize));
  if (end - q > 2 && q[1] == ':' && q[2] > ' ') {  // no white space around the colon
    q += 2;
    return true;
  }
  q = skipSpace(q + 1, end);
  if (q == end || *q != ':') return false;
  q = skipSpace(q + 1, end);
  return q != end;
}

// The value of the member whose key set `target`: a string of plain characters for a text or a
// skipped field, an integer for an integer field, or null.
inline bool State::memberScalar(const Byte*& q, const Byte* const end) {
  const Byte c = *q;
  if (c == '"' &&
      (target == Target::kText || target == Target::kCheckedText || target == Target::kSkip)) {
    return memberString(q, end);
  }
  if (target == Target::kInteger && (c == '-' || isDigit(c))) return memberInteger(q, end);
  if (c != 'n' || end - q < 4 || std::memcmp(q, "null", 4) != 0) return false;
  q += 4;
  return true;
}

// A string of plain characters (`q` at its opening quote), kept when the field is a kept text.
inline bool State::memberString(const Byte*& q, const Byte* const end) {
  const Byte* const s = q + 1;
  const Byte* const e = target == Target::kText ? plainRun<false>(s, end) : plainRun<true>(s, end);
  if (e == end || *e != '"') return false;
  if (target == Target::kText) {
    const auto n = static_cast<std::size_t>(e - s);
    if (n > maxTexts - (textBytes - text->size())) return false;
    if (!text->empty()) dropText();
    textBytes += n;
    text->assign(reinterpret_cast<const char*>(s), n);
  }
  q = e + 1;
  return true;
}

// An integer of at most 18 digits, kept.
inline bool State::memberInteger(const Byte*& q, const Byte* const end) {
  const Byte c = *q;
  const Byte* const digits = c == '-' ? q + 1 : q;
  const Byte* e = digits;
  std::int64_t value = 0;
  for (; e < end && isDigit(*e) && e - digits < 18; ++e) value = value * 10 + (*e - '0');
  if (e == digits || e == end || isDigit(*e) || *e == '.' || *e == 'e' || *e == 'E' ||
      (*digits == '0' && e - digits > 1)) {
    return false;
  }
  *integer = c == '-' ? -value : value;
  q = e;
  return true;
}

// ---- The loop.

State::Status State::feed(const Byte* p, const Byte* const end) {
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
        if (skippedDepth == 0 && !mismatched) {
          p = members(p, end);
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

// The question read directly from the first piece, which a fresh state takes as its message.
void State::take(const QuestionView& view) {
  auto keep = [](std::string& to, std::string_view from) {
    if (!from.empty()) to.assign(from);
  };
  keep(msg.Action, view.Action);
  keep(msg.You, view.You);
  msg.Players = view.Players;
  msg.PlayerIndex = view.PlayerIndex;
  for (std::size_t i = 0; i < view.Cells.size(); ++i) keep(msg.Board.*kCells[i], view.Cells[i]);
  mode = Mode::kDone;
}

State::Status State::finish() {
  readFirstPieceDirectly = false;  // the body has ended, with no piece at all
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
  state().readFirstPieceDirectly = reading == Reading::kCommonFormsFirst;
}
QuestionDecoder::~QuestionDecoder() { state().~State(); }

State& QuestionDecoder::state() { return *std::launder(reinterpret_cast<State*>(state_)); }
const State& QuestionDecoder::state() const {
  return *std::launder(reinterpret_cast<const State*>(state_));
}

QuestionDecoder::Status QuestionDecoder::feed(std::string_view bytes) {
  State& s = state();
  if (s.readFirstPieceDirectly) {
    s.readFirstPieceDirectly = false;
    QuestionView view;
    if (readCommonQuestion(bytes, s.maxTexts, view)) {
      s.take(view);
      return s.status();
    }
  }
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  return s.feed(p, p + bytes.size());
}

QuestionDecoder::Status QuestionDecoder::finish() { return state().finish(); }
QuestionDecoder::Status QuestionDecoder::status() const { return state().status(); }
const QuestionMessage& QuestionDecoder::message() const { return state().msg; }
const std::string& QuestionDecoder::error() const { return state().error; }

}  // namespace bot
