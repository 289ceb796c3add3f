// The inside of a QuestionDecoder, shared by the three files that implement it: question.cpp
// reads the structure (objects, arrays, keys) a byte at a time, question_scalars.cpp reads
// strings, numbers and literals a byte at a time, and question_direct.cpp reads whole members in
// place (for readCommonQuestion too) and says what keys name. Not part of the interface.
//
// Threads: a state belongs to its decoder, and so to one request (see question.h).
//
// The decoder is a state machine over bytes. Only the question and its "board" are decoded;
// any other object or array is skipped, and for those only one bit per open level is kept
// (array or object). A type mismatch is remembered, everything after it is skipped (and still
// checked), and it is reported when the value ends; a syntax error or a limit ends the decode
// at once (for a cell that breaks the cap on texts, once its string ends).
#ifndef BOT_QUESTION_STATE_H_
#define BOT_QUESTION_STATE_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/folded.h"
#include "bot/question.h"
#include "bot/utf8.h"

namespace bot::detail {

struct QuestionField;

struct QuestionState {
  using Byte = unsigned char;
  using Status = QuestionDecoder::Status;

  // What the value being read goes into. A kCheckedText field is one that no answer reads: its
  // value must be a string (or null) as for kText, and is checked as it streams, but not kept.
  enum class Target : std::uint8_t { kSkip, kQuestion, kText, kCheckedText, kInteger, kBoard };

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

  // Where a number is in its grammar; kZero, kInt, kFrac and kExp may end it.
  enum class Num : std::uint8_t { kMinus, kZero, kInt, kDot, kFrac, kE, kExpSign, kExp };

  static constexpr std::size_t kLongestKey = 12;  // "player-index"

  // Bytes that stand for themselves inside a string: printable ASCII but the quote and the
  // backslash.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();
  // The same inside a string that is skipped, where UTF-8 is not checked.
  static constexpr std::array<bool, 256> kSkippable = [] {
    std::array<bool, 256> t = kPlain;
    for (std::size_t c = 0x80; c < 0x100; ++c) t[c] = true;
    return t;
  }();

  static constexpr bool isSpace(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static constexpr bool isDigit(Byte c) { return c >= '0' && c <= '9'; }
  static constexpr char foldAscii(Byte c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  // The first byte of [p, end) that is not plain (with kHighIsPlain, bytes from 0x80 up count
  // as plain too), or end. Sixteen bytes at a time with SSE2, then eight at a time where the
  // byte order allows: a byte is flagged when it is below 0x20, a quote, a backslash or (unless
  // plain) 0x80 or above. In the eight-byte step a borrow can flag a byte wrongly only above one
  // rightly flagged, so the lowest flag is right.
  template <bool kHighIsPlain>
  [[gnu::always_inline]] static const Byte* plainRun(const Byte* p, const Byte* end) {
    return plainRun<kHighIsPlain>(p, p, end);
  }

  // The same where the bytes from `first` up to p may be read too: a run that starts fewer
  // than sixteen bytes before the end is looked at in one step, as the last sixteen bytes, with
  // the flags of those before p dropped.
  template <bool kHighIsPlain>
  [[gnu::always_inline]] static const Byte* plainRun(const Byte* first, const Byte* p,
                                                     const Byte* end) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
      const unsigned flags = stops<kHighIsPlain>(p);
      if (flags != 0) return p + std::countr_zero(flags);
    }
    if (p != end && end - first >= 16) {
      const Byte* const last = end - 16;
      const unsigned flags = stops<kHighIsPlain>(last) >> (p - last);
      return flags != 0 ? p + std::countr_zero(flags) : end;
    }
#else
    static_cast<void>(first);
#endif
    return plainTail<kHighIsPlain>(p, end);
  }

#if defined(__SSE2__)
  // Bit i set where byte i of the sixteen at p ends a plain run.
  template <bool kHighIsPlain>
  [[gnu::always_inline]] static unsigned stops(const Byte* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, those from 0x80 up are below 0x20 too; min(v, 0x1f) == v is unsigned.
    const __m128i low = kHighIsPlain ? _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v)
                                     : _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i stop = _mm_or_si128(_mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
  }
#endif

  // The end of a plain run that starts fewer than sixteen bytes before `end`.
  template <bool kHighIsPlain>
  [[gnu::always_inline]] static const Byte* plainTail(const Byte* p, const Byte* end) {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = kOnes * 0x80;
      for (; end - p >= 8; p += 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        const std::uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
        std::uint64_t flags = ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) |
                              ((backslash - kOnes) & ~backslash);
        if constexpr (!kHighIsPlain) flags |= v;
        flags &= kHighs;
        if (flags != 0) return p + std::countr_zero(flags) / 8;
      }
    }
    const std::array<bool, 256>& plain = kHighIsPlain ? kSkippable : kPlain;
    while (p < end && plain[*p]) ++p;
    return p;
  }

  [[gnu::always_inline]] static const Byte* skipSpace(const Byte* p, const Byte* end) {
    if (p < end && ' ' < *p) return p;  // no white space, as between most tokens
    while (p < end && isSpace(*p)) ++p;
    return p;
  }

  QuestionMessage msg;
  std::string error;
  bool wholeMembers = true;  // false with Reading::kByteAtATime
  Mode mode = Mode::kValue;
  Target target = Target::kQuestion;
  bool mismatched = false;                   // a type mismatch waits for the end of the value
  std::uint8_t decodedDepth = 0;             // 1 inside the question, 2 inside its board
  std::size_t skippedDepth = 0;              // skipped containers open inside those
  std::size_t maxTexts = kMaxQuestionTexts;  // the cap on textBytes
  std::size_t textBytes = 0;                 // the kept texts together
  // A cell too long to keep with the other texts is only measured (see overflowText).
  bool measuringCell = false;
  std::size_t cellBytes = 0;  // its length so far, decoded

  // The field the current value goes into, and its key for error texts.
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
  std::string_view fieldKey;
  bool fieldInBoard = false;

  // The string being read.
  Sink sink = Sink::kSkip;
  bool readingKey = false;
  bool keyMatchable = false;
  std::uint8_t keyLength = 0;
  std::array<char, kLongestKey> key;  // the key so far, case-folded
  std::uint32_t highSurrogate = 0;    // from a \u escape, waiting for its low half
  std::uint32_t hexValue = 0;
  std::uint8_t hexDigits = 0;
  utf8::Sequence sequence;

  // The number or literal being read.
  Num num = Num::kZero;
  bool negative = false, fraction = false, exponent = false, overflow = false;
  std::uint64_t magnitude = 0;
  std::uint8_t literal = 0, literalPos = 0;

  // Bit i tells whether the skipped container at skipped depth i + 1 is an array. The bits of
  // the first kNearLevels levels are kept here; deeper levels, which no game host sends, take
  // one block for the rest, allocated when first reached. Keeping the decoder this small lets a
  // reader that holds it come from the allocator's per-thread cache. Only bits below
  // skippedDepth are ever read, so the words are left uninitialized.
  static constexpr std::size_t kNearLevels = 1024;
  static constexpr std::size_t kDeepWords = (kMaxNesting - kNearLevels + 63) / 64;
  std::array<std::uint64_t, kNearLevels / 64> nearArrays;
  std::unique_ptr<std::uint64_t[]> deepArrays;

  // The word that holds the bit of skipped level i (counted from 0), at place i % 64.
  std::uint64_t& arraysWord(std::size_t i) {
    return i < kNearLevels ? nearArrays[i / 64] : deepArrays[(i - kNearLevels) / 64];
  }
  std::uint64_t arraysWord(std::size_t i) const {
    return i < kNearLevels ? nearArrays[i / 64] : deepArrays[(i - kNearLevels) / 64];
  }

  Status status() const {
    return mode == Mode::kDone     ? Status::kDone
           : mode == Mode::kFailed ? Status::kFailed
                                   : Status::kNeedMore;
  }
  std::size_t depth() const { return decodedDepth + skippedDepth; }

  void endValue() {
    if (depth() == 0) {
      mode = mismatched ? Mode::kFailed : Mode::kDone;
    } else {
      mode = Mode::kAfterValue;
    }
  }

  // Keeps n more bytes of the current text field; past the cap see overflowText.
  bool appendText(const Byte* s, std::size_t n) {
    if (measuringCell) {
      cellBytes += n;
      return true;
    }
    if (n > maxTexts - textBytes) return overflowText(n);
    textBytes += n;
    text->append(reinterpret_cast<const char*>(s), n);
    return true;
  }

  // Keeps a character of a key, case-folded. No key of the question holds a control
  // character, and resolveKey relies on none being kept.
  void keyChar(char folded) {
    if (static_cast<Byte>(folded) < 0x20) {
      keyMatchable = false;
    } else if (keyLength < kLongestKey) {
      key[keyLength++] = folded;
    } else {
      keyMatchable = false;
    }
  }

  // question.cpp
  Status feed(const Byte* p, const Byte* end);
  Status finish();
  void fail(std::string why);
  void syntax(Byte c, std::string_view where);
  void textsTooLong();
  bool overflowText(std::size_t n);
  void dropText();
  void mismatch(std::string_view what);
  void endString();
  bool inArray() const;
  void push(bool isArray);
  void close();
  void beginKey();
  void beginValue(Byte c);
  void structureByte(Byte c);

  // question_direct.cpp: the members that lie whole in [p, end), read in place (the bytes from
  // `first` on may be read); the sink of that reading; and what keys name.
  const Byte* members(const Byte* first, const Byte* p, const Byte* end);
  void resolveKey(std::string_view name);  // `name` holds no control character
  void field(const QuestionField& f);
  void cell(std::size_t i);
  bool keepText(const Byte* s, std::size_t n);
  void keepInteger(std::int64_t value) { *integer = value; }

  // question_scalars.cpp
  void beginString(bool isKey, Sink to);
  const Byte* stringBytes(const Byte* p, const Byte* end);
  void stringByte(Byte c);
  bool emitCodePoint(std::uint32_t cp);
  bool sequenceByte(Byte c);
  void escapeByte(Byte c);
  void hexByte(Byte c);
  void beginNumber(Byte c);
  const Byte* numberBytes(const Byte* p, const Byte* end);
  bool numberCanEnd() const;
  void endNumber();
  void addDigit(Byte c);
  void beginLiteral(Byte c);
  void literalByte(Byte c);
};

// A field of the question: its key in lower case, what its value goes into, and where it is
// kept in a decoded message and in a question read directly (readCommonQuestion). Both readings
// look keys up in this one table. No two keys of the question (nor of the board) are equal
// once case is folded, so one folded comparison finds what an exact match would find first.
struct QuestionField {
  std::string_view key;
  QuestionState::Target target;
  std::string QuestionMessage::*text;
  std::int64_t QuestionMessage::*integer;
  std::string_view QuestionView::*viewText;
  std::int64_t QuestionView::*viewInteger;
};
inline constexpr QuestionField kQuestionFields[] = {
    {"you", QuestionState::Target::kText, &QuestionMessage::You, nullptr, &QuestionView::You,
     nullptr},
    {"game", QuestionState::Target::kCheckedText, nullptr, nullptr, nullptr, nullptr},
    {"board", QuestionState::Target::kBoard, nullptr, nullptr, nullptr, nullptr},
    {"action", QuestionState::Target::kText, &QuestionMessage::Action, nullptr,
     &QuestionView::Action, nullptr},
    {"game-id", QuestionState::Target::kCheckedText, nullptr, nullptr, nullptr, nullptr},
    {"players", QuestionState::Target::kInteger, nullptr, &QuestionMessage::Players, nullptr,
     &QuestionView::Players},
    {"player-index", QuestionState::Target::kInteger, nullptr, &QuestionMessage::PlayerIndex,
     nullptr, &QuestionView::PlayerIndex},
};

// Whether `name`, a key that holds no control character, is the key of kQuestionFields[I] but
// for case.
template <std::size_t I>
[[gnu::always_inline]] inline bool isFieldKey(std::string_view name) {
  constexpr std::string_view key = kQuestionFields[I].key;
  return name.size() == key.size() && base::equalsFolded<key.size()>(name.data(), key.data());
}

// The field that `name` names, or null.
template <std::size_t... I>
[[gnu::always_inline]] inline const QuestionField* fieldNamed(std::string_view name,
                                                              std::index_sequence<I...>) {
  const QuestionField* field = nullptr;
  static_cast<void>(((isFieldKey<I>(name) && (field = &kQuestionFields[I])) || ...));
  return field;
}
[[gnu::always_inline]] inline const QuestionField* fieldNamed(std::string_view name) {
  return fieldNamed(name, std::make_index_sequence<std::size(kQuestionFields)>());
}

}  // namespace bot::detail

#endif  // BOT_QUESTION_STATE_H_
