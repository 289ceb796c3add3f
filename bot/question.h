// The question a game host sends, and its streaming decoder.
//
// A QuestionDecoder is fed the request body as it arrives, in pieces of any size, and decodes
// exactly one JSON value into a QuestionMessage; the bytes after that value are never looked
// at. It keeps only what an answer can read (the action, "you" and the last value of each cell):
// every other value is checked as it streams, as strictly as a kept one, and dropped. It is a
// non-recursive state machine: its memory is bounded by its cap on texts (kMaxQuestionTexts)
// and by kMaxNesting whatever it is fed, and the result (message or error text) does not depend on
// how the body was cut into pieces.
//
// Threads: a decoder belongs to one request, used by one thread at a time; distinct decoders
// share nothing and may be used from distinct threads at once.
#ifndef BOT_QUESTION_H_
#define BOT_QUESTION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bot {

namespace detail {
struct QuestionState;  // the decoder's inside
}  // namespace detail

// The board: one text per cell; key "r-c" is the cell with X = r, Y = c.
struct Plate {
  std::string Cell00, Cell01, Cell02;
  std::string Cell10, Cell11, Cell12;
  std::string Cell20, Cell21, Cell22;
};

// The decoded question. "game-id" and "game" must be texts for the question to decode, but no
// answer reads them, so they are not kept and GameID and Game stay empty, however short the
// texts were: a field filled only sometimes would invite a reader to rely on it. The integers
// are kept: they take no room beyond their own, and their range check reads them anyway.
struct QuestionMessage {
  std::string GameID;            // "game-id", checked, never kept
  std::string Action;            // "action"
  std::string Game;              // "game", checked, never kept
  std::int64_t Players = 0;      // "players"
  Plate Board;                   // "board"
  std::string You;               // "you"
  std::int64_t PlayerIndex = 0;  // "player-index"
};

// The texts a question keeps (Action, You and the cells, a replaced value no longer counting)
// are together at most this many bytes; beyond, it does not decode.
inline constexpr std::size_t kMaxQuestionTexts = std::size_t{1} << 20;
// What a cell longer than the cap on texts is kept as. No "you" is that long (it is kept), so
// all an answer can read of such a cell is that it is neither "you" nor empty nor one blank:
// the cell holds this one byte instead, which no decoded text contains (they are valid UTF-8),
// and it counts as the opponent's mark just as the text would.
inline constexpr std::string_view kLongCell = "\xFF";
// Objects and arrays nest at most this deep; deeper, the body does not decode.
inline constexpr std::size_t kMaxNesting = 10'000;

// A question read directly from a body that holds it whole, in a common form (see
// readCommonQuestion): its texts are views into that body, valid while the body is.
struct QuestionView {
  std::string_view Action;
  std::string_view You;
  std::int64_t Players = 0;
  std::int64_t PlayerIndex = 0;
  std::array<std::string_view, 9> Cells;  // "r-c" at 3 * r + c, as in Plate's order
};

// Reads the question at the start of `body` when it lies whole in `body` and has the common
// form that game hosts send: an object whose keys are plain ASCII without escapes; whose kept
// texts (action, you, the cells) are strings of printable ASCII without escapes; whose checked
// and skipped strings have no escape or control character; whose integers are at most 18
// digits; whose skipped values are such strings, integers, true, false or null; whose "board",
// if any, is an object of the same form; and whose kept texts, each value counted, total at
// most `maxTexts` bytes. Such a question decodes with a QuestionDecoder to exactly the texts
// and integers read here. Returns false for any other body, which only the decoder reads; `out`
// is then left part filled.
// REQUIRES: `out` is a default QuestionView.
bool readCommonQuestion(std::string_view body, std::size_t maxTexts, QuestionView& out);

class QuestionDecoder {
 public:
  enum class Status { kNeedMore, kDone, kFailed };
  // With kWholeMembersInPlace, each member of the question and its board that lies whole in
  // the piece fed and has the common form (see readCommonQuestion) is read in place in one
  // step, and every other by the byte-at-a-time reader; with kByteAtATime that reader reads
  // every body, which the tests and the fuzzer hold the first reading to. The outcome is the
  // same.
  enum class Reading : std::uint8_t { kWholeMembersInPlace, kByteAtATime };

  // `maxTexts` caps the texts kept; other caps than the default are for tests, which reach the
  // cap with short bodies.
  explicit QuestionDecoder(std::size_t maxTexts = kMaxQuestionTexts,
                           Reading reading = Reading::kWholeMembersInPlace);
  ~QuestionDecoder();
  QuestionDecoder(const QuestionDecoder&) = delete;
  QuestionDecoder& operator=(const QuestionDecoder&) = delete;

  // Feeds the next bytes of the body. Returns kDone once one whole value has been read and it
  // decoded, kFailed once it cannot decode, kNeedMore otherwise. After kDone or kFailed, further
  // calls change nothing and return the same status.
  Status feed(std::string_view bytes);

  // The body has ended. A value still open fails with "unexpected EOF"; no value at all (empty
  // or white space only) fails with "EOF"; a number at the top level ends here.
  Status finish();

  Status status() const;
  // The decoded question; complete when status() is kDone.
  const QuestionMessage& message() const;
  // Why the body did not decode, when status() is kFailed: "EOF", "unexpected EOF", or a
  // sentence naming the offending character or value.
  const std::string& error() const;

 private:
  // The state is held inside the decoder rather than behind a pointer, so that a decoder costs
  // no allocation: decoding a question allocates only for texts too long to sit inside their
  // strings, and once for a block of 1.1 KiB when skipped values nest deeper than 1,024 levels.
  static constexpr std::size_t kStateSize = 768;
  detail::QuestionState& state();
  const detail::QuestionState& state() const;
  alignas(std::max_align_t) unsigned char state_[kStateSize];
};

}  // namespace bot

#endif  // BOT_QUESTION_H_
