// The direct reading of a question of the common form (see readCommonQuestion in question.h).
//
// One pass over the body, a member at a time, with no state beyond the position: the texts are
// views into the body, and a member or a byte of any form this reader does not know ends it
// with false, after which the body is read again, from its start, by the QuestionDecoder. So
// every body read here is one that the decoder reads to the same question, and the decoder
// stays the reader of every other body, its errors included.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bot/question.h"
#include "bot/question_state.h"

namespace bot {
namespace {

using Byte = unsigned char;
using State = detail::QuestionState;

// What a member's value goes into.
enum class Slot : std::uint8_t { kSkip, kText, kChecked, kInteger, kBoard };

class Reader {
 public:
  Reader(std::string_view body, std::size_t maxTexts, QuestionView& out)
      : first_(reinterpret_cast<const Byte*>(body.data())),
        p_(first_),
        end_(p_ + body.size()),
        budget_(maxTexts),
        out_(out) {}

  bool question() { return take('{') && members<false>(); }

 private:
  // Skips white space; whether a byte follows.
  [[gnu::always_inline]] bool more() {
    p_ = State::skipSpace(p_, end_);
    return p_ != end_;
  }

  // Takes the byte `c` after any white space; whether it is there.
  [[gnu::always_inline]] bool take(Byte c) {
    if (p_ == end_ || *p_ != c) {  // most tokens follow each other without white space
      if (!more() || *p_ != c) return false;
    }
    ++p_;
    return true;
  }

  // All the steps are folded into question(), so that the constants of the scans are set up
  // once per body rather than once per string.
  template <bool kBoard>
  [[gnu::always_inline]] bool members();
  [[gnu::always_inline]] bool key(std::string_view& name);
  template <bool kBoard>
  [[gnu::always_inline]] bool value(std::string_view name);
  [[gnu::always_inline]] Slot slotOf(std::string_view name, std::string_view*& text,
                                     std::int64_t*& integer) const;
  [[gnu::always_inline]] bool readString(std::string_view* kept);
  [[gnu::always_inline]] bool readInteger(std::int64_t* kept);
  [[gnu::always_inline]] bool readLiteral(std::string_view word);

  const Byte* const first_;  // the body's first byte: scans may read from there to the end
  const Byte* p_;
  const Byte* const end_;
  std::size_t budget_;  // what the kept texts may yet take
  QuestionView& out_;
};

// The members of the question or its board, from just after its '{' to just after its '}'.
template <bool kBoard>
inline bool Reader::members() {
  if (take('}')) return true;
  for (;;) {
    std::string_view name;
    if (!key(name) || !value<kBoard>(name)) return false;
    if (!take(',')) return take('}');
  }
}

// A key of plain ASCII and the colon after it; the value's first byte follows.
inline bool Reader::key(std::string_view& name) {
  if (!take('"')) return false;
  const Byte* const start = p_;
  const Byte* const e = State::plainRun<false>(first_, start, end_);
  if (e == end_ || *e != '"') return false;
  name =
      std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(e - start));
  p_ = e + 1;
  return take(':') && more();
}

// The field that `name` names, as the decoder finds it (kQuestionFields).
inline Slot Reader::slotOf(std::string_view name, std::string_view*& text,
                           std::int64_t*& integer) const {
  const detail::QuestionField* const f = detail::fieldNamed(name);
  if (f == nullptr) return Slot::kSkip;
  switch (f->target) {
    case State::Target::kText:
      text = &(out_.*f->viewText);
      return Slot::kText;
    case State::Target::kCheckedText:
      return Slot::kChecked;
    case State::Target::kInteger:
      integer = &(out_.*f->viewInteger);
      return Slot::kInteger;
    case State::Target::kBoard:
      return Slot::kBoard;
    default:
      return Slot::kSkip;
  }
}

// The value of the member named `name`. null leaves any field as it is; a value of another
// type than its field's, or one that is not a scalar of the common form, ends the reading.
template <bool kBoard>
inline bool Reader::value(std::string_view name) {
  const Byte c = *p_;
  if (c == 'n') return readLiteral("null");
  std::string_view* text = nullptr;
  std::int64_t* integer = nullptr;
  Slot slot = Slot::kSkip;
  if constexpr (!kBoard) {
    slot = slotOf(name, text, integer);
  } else if (name.size() == 3 && name[0] >= '0' && name[0] <= '2' && name[1] == '-' &&
             name[2] >= '0' && name[2] <= '2') {
    text = &out_.Cells[static_cast<std::size_t>((name[0] - '0') * 3 + (name[2] - '0'))];
    slot = Slot::kText;
  }
  switch (slot) {
    case Slot::kText:
      return c == '"' && readString(text);
    case Slot::kChecked:
      return c == '"' && readString(nullptr);
    case Slot::kInteger:
      return readInteger(integer);
    case Slot::kBoard:
      if constexpr (kBoard) {
        return false;  // not reached: the board has no "board"
      } else {
        if (c != '{') return false;
        ++p_;
        return members<true>();
      }
    case Slot::kSkip:
      break;
  }
  if (c == '"') return readString(nullptr);
  if (c == 't') return readLiteral("true");
  if (c == 'f') return readLiteral("false");
  return readInteger(nullptr);
}

// A string without escapes or control characters, at its opening quote. A kept one holds
// printable ASCII only; one that is only checked or skipped may hold any byte from 0x80 up,
// which the decoder does not check there either.
inline bool Reader::readString(std::string_view* kept) {
  const Byte* const start = p_ + 1;
  const Byte* const e = kept != nullptr ? State::plainRun<false>(first_, start, end_)
                                        : State::plainRun<true>(first_, start, end_);
  if (e == end_ || *e != '"') return false;
  if (kept != nullptr) {
    const auto n = static_cast<std::size_t>(e - start);
    if (n > budget_) return false;
    budget_ -= n;
    *kept = std::string_view(reinterpret_cast<const char*>(start), n);
  }
  p_ = e + 1;
  return true;
}

// An integer of at most 18 digits, written as JSON writes one, with a byte after it that does
// not continue it.
inline bool Reader::readInteger(std::int64_t* kept) {
  const bool negative = *p_ == '-';
  const Byte* const digits = negative ? p_ + 1 : p_;
  const Byte* e = digits;
  std::int64_t value = 0;
  for (; e != end_ && State::isDigit(*e) && e - digits < 18; ++e) value = value * 10 + (*e - '0');
  if (e == digits || e == end_ || State::isDigit(*e) || *e == '.' || *e == 'e' || *e == 'E' ||
      (*digits == '0' && e - digits > 1)) {
    return false;
  }
  if (kept != nullptr) *kept = negative ? -value : value;
  p_ = e;
  return true;
}

inline bool Reader::readLiteral(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

}  // namespace

bool readCommonQuestion(std::string_view body, std::size_t maxTexts, QuestionView& out) {
  return Reader(body, maxTexts, out).question();
}

}  // namespace bot
