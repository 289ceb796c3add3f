// Whole members of the question and its board read in place: the fast path of both readings.
//
// readMembers is the one reader of members in their common form (see readCommonQuestion in
// question.h). It reads, from a place between members of the question or its board, every
// member that lies whole in the bytes at hand and has that form, and stops before the first
// that does not, leaving it untouched. Where the values go is its sink's: the decoder's state
// (QuestionState::members), which hands the member it stopped at to the byte-at-a-time reader,
// or a QuestionView (readCommonQuestion), for which any such member ends the reading with
// false, after which the decoder reads the body from its start. Both stop at the same members,
// so a member this reader refuses wrongly is refused by readCommonQuestion too, which the tests
// hold to the bodies of the common form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "bot/question.h"
#include "bot/question_state.h"

namespace bot {
namespace detail {
namespace {

using Byte = unsigned char;
using State = QuestionState;
using Mode = State::Mode;
using Target = State::Target;

constexpr std::string_view kCellKeys[9] = {"0-0", "0-1", "0-2", "1-0", "1-1",
                                           "1-2", "2-0", "2-1", "2-2"};
constexpr std::string Plate::*kCells[9] = {&Plate::Cell00, &Plate::Cell01, &Plate::Cell02,
                                           &Plate::Cell10, &Plate::Cell11, &Plate::Cell12,
                                           &Plate::Cell20, &Plate::Cell21, &Plate::Cell22};

// The sink of readCommonQuestion: the texts are views into the body, and every kept value
// counts against the cap, a replaced one too.
class ViewSink {
 public:
  ViewSink(std::size_t maxTexts, QuestionView& out) : budget_(maxTexts), out_(out) {}

  Mode mode = Mode::kObjectFirst;
  std::uint8_t decodedDepth = 1;
  Target target = Target::kSkip;

  void field(const QuestionField& f) {
    target = f.target;
    if (f.viewText != nullptr) text_ = &(out_.*f.viewText);
    if (f.viewInteger != nullptr) integer_ = &(out_.*f.viewInteger);
  }
  void cell(std::size_t i) {
    target = Target::kText;
    text_ = &out_.Cells[i];
  }
  bool keepText(const Byte* s, std::size_t n) {
    if (n > budget_) return false;
    budget_ -= n;
    *text_ = std::string_view(reinterpret_cast<const char*>(s), n);
    return true;
  }
  void keepInteger(std::int64_t value) { *integer_ = value; }
  void close() { mode = --decodedDepth == 0 ? Mode::kDone : Mode::kAfterValue; }

 private:
  std::size_t budget_;  // what the kept texts may yet take
  QuestionView& out_;
  std::string_view* text_ = nullptr;
  std::int64_t* integer_ = nullptr;
};

// Points the sink at what the key `name`, which holds no control character, names: in the
// board a cell "r-c" (r and c from 0 to 2), in the question a field of kQuestionFields.
template <int kDepth, class Sink>
[[gnu::always_inline]] inline void resolve(Sink& s, std::string_view name) {
  s.target = Target::kSkip;
  if constexpr (kDepth == 2) {
    if (name.size() == 3 && name[0] >= '0' && name[0] <= '2' && name[1] == '-' && name[2] >= '0' &&
        name[2] <= '2') {
      s.cell(static_cast<std::size_t>((name[0] - '0') * 3 + (name[2] - '0')));
    }
  } else if (const QuestionField* f = fieldNamed(name)) {
    s.field(*f);
  }
}

// An integer of at most 18 digits, written as JSON writes one, with a byte after it that does
// not continue it: the byte after it, or null.
[[gnu::always_inline]] inline const Byte* integerAt(const Byte* q, const Byte* end,
                                                    std::int64_t& value) {
  const bool negative = *q == '-';
  const Byte* const digits = negative ? q + 1 : q;
  const Byte* e = digits;
  std::int64_t magnitude = 0;
  for (; e != end && State::isDigit(*e) && e - digits < 18; ++e) {
    magnitude = magnitude * 10 + (*e - '0');
  }
  if (e == digits || e == end || State::isDigit(*e) || *e == '.' || *e == 'e' || *e == 'E' ||
      (*digits == '0' && e - digits > 1)) {
    return nullptr;
  }
  value = negative ? -magnitude : magnitude;
  return e;
}

// The literal `word` at q: the byte after it, or null.
[[gnu::always_inline]] inline const Byte* literalAt(const Byte* q, const Byte* end,
                                                    std::string_view word) {
  if (static_cast<std::size_t>(end - q) < word.size() ||
      std::memcmp(q, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return q + word.size();
}

// The value of the member whose key set the sink's target, at its first byte `q`: a string
// without escapes or control characters (of printable ASCII only, where it is kept), an
// integer, true or false where the value is skipped, null anywhere, or the board's opening
// brace. Returns the byte after it, with the sink's mode after a member or, for the board,
// inside it; or null for any other value (one of another type than its field's included) or
// one not whole before `end`, with the sink's mode as it was.
template <class Sink>
[[gnu::always_inline]] inline const Byte* valueAt(Sink& s, const Byte* first, const Byte* q,
                                                  const Byte* end) {
  const Byte c = *q;
  const Byte* e = nullptr;
  std::int64_t value = 0;
  if (c == '"') {
    if (s.target == Target::kText) {
      e = State::plainRun<false>(first, q + 1, end);
      if (e == end || *e != '"' || !s.keepText(q + 1, static_cast<std::size_t>(e - (q + 1)))) {
        return nullptr;
      }
    } else if (s.target == Target::kSkip || s.target == Target::kCheckedText) {
      e = State::plainRun<true>(first, q + 1, end);
      if (e == end || *e != '"') return nullptr;
    } else {
      return nullptr;
    }
    ++e;
  } else if (c == 'n') {
    e = literalAt(q, end, "null");
  } else if (s.target == Target::kInteger) {
    e = integerAt(q, end, value);
    if (e != nullptr) s.keepInteger(value);
  } else if (s.target == Target::kSkip) {
    e = c == 't'   ? literalAt(q, end, "true")
        : c == 'f' ? literalAt(q, end, "false")
                   : integerAt(q, end, value);
  } else if (c == '{' && s.target == Target::kBoard) {
    s.decodedDepth = 2;
    s.mode = Mode::kObjectFirst;
    return q + 1;
  }
  if (e != nullptr) s.mode = Mode::kAfterValue;
  return e;
}

// One member, from just after its key's opening quote: the byte after it, with the sink's mode
// after a member; or for the board, the byte after its opening brace, with the sink inside it;
// or null, with the sink's mode as it was.
template <int kDepth, class Sink>
[[gnu::always_inline]] inline const Byte* memberAt(Sink& s, const Byte* first, const Byte* q,
                                                   const Byte* end) {
  const Byte* const name = q;
  q = State::plainRun<false>(first, q, end);
  if (q == end || *q != '"') return nullptr;
  resolve<kDepth>(
      s, std::string_view(reinterpret_cast<const char*>(name), static_cast<std::size_t>(q - name)));
  if (end - q > 2 && q[1] == ':' && q[2] > ' ') {  // no white space around the colon
    q += 2;
  } else {
    q = State::skipSpace(q + 1, end);
    if (q == end || *q != ':') return nullptr;
    q = State::skipSpace(q + 1, end);
    if (q == end) return nullptr;
  }
  return valueAt(s, first, q, end);
}

// Whether the byte at `p`, after any white space, is `c`; `p` is moved past the white space.
[[gnu::always_inline]] inline bool at(const Byte*& p, const Byte* end, Byte c) {
  if (p != end && *p == c) return true;  // most tokens follow each other without white space
  p = State::skipSpace(p, end);
  return p != end && *p == c;
}

// Reads the members of the question (kDepth 1) or its board (kDepth 2) from `p` on while each
// lies whole in [p, end) and has the common form, and the board's when the question's reach
// it. Returns where the reading stopped: past the object's closing brace (after the question's,
// the sink's mode is kDone), at `end`, or at the start of the first member (or the byte) it
// leaves, the sink then still inside the object it is in. The bytes from `first` up to p may
// be read too.
// REQUIRES: the sink's mode is kObjectFirst, kKey or kAfterValue inside that object.
template <int kDepth, class Sink>
[[gnu::always_inline]] inline const Byte* membersAt(Sink& s, const Byte* const first, const Byte* p,
                                                    const Byte* const end) {
  for (;;) {
    if (s.mode == Mode::kAfterValue) {
      if (!at(p, end, ',')) break;
      s.mode = Mode::kKey;
      ++p;
    }
    if (!at(p, end, '"')) {
      if (s.mode == Mode::kObjectFirst) break;
      return p;
    }
    const Byte* const next = memberAt<kDepth>(s, first, p + 1, end);
    if (next == nullptr) return p;
    p = next;
    if constexpr (kDepth == 1) {
      if (s.mode == Mode::kObjectFirst) {  // inside the board
        p = membersAt<2>(s, first, p, end);
        if (s.decodedDepth == 2) return p;
      }
    }
  }
  if (p == end || *p != '}') return p;
  s.close();
  return p + 1;
}

// The same from inside either.
template <class Sink>
[[gnu::always_inline]] inline const Byte* readMembers(Sink& s, const Byte* const first,
                                                      const Byte* p, const Byte* const end) {
  if (s.decodedDepth == 2) {
    p = membersAt<2>(s, first, p, end);
    if (s.decodedDepth == 2) return p;
  }
  return membersAt<1>(s, first, p, end);
}

}  // namespace

// ---- The decoder's sink.

void State::resolveKey(std::string_view name) {
  if (decodedDepth == 2) {
    resolve<2>(*this, name);
  } else {
    resolve<1>(*this, name);
  }
}

void State::field(const QuestionField& f) {
  target = f.target;
  if (f.text != nullptr) text = &(msg.*f.text);
  if (f.integer != nullptr) integer = &(msg.*f.integer);
  fieldKey = f.key;
  fieldInBoard = false;
}

void State::cell(std::size_t i) {
  target = Target::kText;
  text = &(msg.Board.*kCells[i]);
  fieldKey = kCellKeys[i];
  fieldInBoard = true;
}

// A kept text read whole: it replaces the field's value, or is left to the byte-at-a-time
// reader when it would break the cap (which that reader decides on, a cell being kept as
// kLongCell when it is longer than the cap).
bool State::keepText(const Byte* s, std::size_t n) {
  if (n > maxTexts - (textBytes - text->size())) return false;
  if (!text->empty()) dropText();
  textBytes += n;
  text->assign(reinterpret_cast<const char*>(s), n);
  return true;
}

const State::Byte* State::members(const Byte* first, const Byte* p, const Byte* end) {
  return readMembers(*this, first, p, end);
}

}  // namespace detail

bool readCommonQuestion(std::string_view body, std::size_t maxTexts, QuestionView& out) {
  using Byte = detail::QuestionState::Byte;
  const auto* const first = reinterpret_cast<const Byte*>(body.data());
  const Byte* const end = first + body.size();
  const Byte* const p = detail::QuestionState::skipSpace(first, end);
  if (p == end || *p != '{') return false;
  detail::ViewSink sink(maxTexts, out);
  detail::readMembers(sink, first, p + 1, end);
  return sink.mode == detail::QuestionState::Mode::kDone;
}

}  // namespace bot
