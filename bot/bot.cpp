#include "bot/bot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "bot/bot_internal.h"

namespace bot {
namespace {

constexpr std::string_view kNameAnswer = R"({"name":"QuenlorBruskoTictactoe"})";

// The longest move answer: three numbers of at most 20 characters each, and the fixed text.
constexpr std::size_t kLongestMoveAnswer = 96;

// Writes {"play":"X-Y","Comment":"score S"} into `buffer` and returns it.
std::string_view formatMoveAnswer(tictactoe::Coords target, std::int64_t score,
                                  char (&buffer)[kLongestMoveAnswer]) {
  char* p = buffer;
  char* const end = buffer + kLongestMoveAnswer;
  auto text = [&p](std::string_view s) { p = std::copy(s.begin(), s.end(), p); };
  auto number = [&p, end](std::int64_t n) { p = std::to_chars(p, end, n).ptr; };
  text(R"({"play":")");
  number(target.X);
  text("-");
  number(target.Y);
  text(R"(","Comment":"score )");
  number(score);
  text(R"("})");
  return {buffer, static_cast<std::size_t>(p - buffer)};
}

// The grid of a board given as its nine cells, "r-c" at 3 * r + c.
tictactoe::Grid gridOfCells(std::string_view you, const std::array<std::string_view, 9>& c) {
  auto code = [you](std::string_view cell) { return tictactoeSymbolsToInt(you, cell); };
  return {{
      {code(c[0]), code(c[1]), code(c[2])},
      {code(c[3]), code(c[4]), code(c[5])},
      {code(c[6]), code(c[7]), code(c[8])},
  }};
}

tictactoe::Grid gridOf(const QuestionView& question) {
  return gridOfCells(question.You, question.Cells);
}

// Hands the answer to `write` in one or two pieces, so that it is built in no buffer of its own.
// Returns true for the name and the move, plain JSON text whose type is known without looking at
// it; an error text repeats the action, which may hold any character. `Question` is a
// QuestionMessage or a QuestionView.
template <class Question, class Write>
bool writeAnswer(const Question& question, Write write) {
  const std::string_view action = question.Action;
  if (action == "init") {
    write(kNameAnswer);
    return true;
  }
  if (action == "play-turn") {
    auto [target, score] = tictactoe::PlayOn(gridOf(question), 1);
    char buffer[kLongestMoveAnswer];
    write(formatMoveAnswer(target, score, buffer));
    return true;
  }
  write("Error ");
  write(action);
  return false;
}

// Feeds the body to the question decoder and answers once one JSON value is complete.
class QuestionReader final : public server::BodyReader {
 public:
  // Written out, so that making one does not first zero the room of the decoder it may never
  // need (value-initialization would).
  QuestionReader() noexcept {}  // NOLINT(modernize-use-equals-default)

  // Every question takes a reader. Each thread keeps one spare block of a reader's size
  // (spare(), thread_local): a reader deleted on the thread leaves its block there when the
  // spare is empty, and the next reader made on it takes it, so that a question read and
  // answered within one call (nearly all of them) allocates none. Per thread, so that it takes
  // no lock; one block, since the readers of questions that come in pieces, alive at once, are
  // few and take the heap. The block goes back to the heap when its thread ends.
  static void* operator new(std::size_t size) {
    if (void* block = std::exchange(spare().block, nullptr)) return block;
    return ::operator new(size);
  }
  static void operator delete(void* block) {
    Spare& s = spare();
    if (s.block == nullptr) {
      s.block = block;
    } else {
      ::operator delete(block);
    }
  }

  // A first piece that holds the whole question in its common form is answered from views
  // into it; any other body goes to a decoder, made only then, which reads all of it.
  bool read(std::string_view bytes, server::Response& w) override {
    if (!decoder_) {
      QuestionView question;
      if (readCommonQuestion(bytes, kMaxQuestionTexts, question)) {
        answer(question, w);
        return true;
      }
      decoder_.emplace();
    }
    if (decoder_->feed(bytes) == QuestionDecoder::Status::kNeedMore) return false;
    answer(w);
    return true;
  }

  void end(server::Response& w, std::string_view readError) override {
    if (!readError.empty()) return fail(w, readError);
    if (!decoder_) decoder_.emplace();
    decoder_->finish();
    answer(w);
  }

 private:
  void answer(server::Response& w) {
    if (decoder_->status() == QuestionDecoder::Status::kFailed) {
      return fail(w, decoder_->error());
    }
    answer(decoder_->message(), w);
  }

  template <class Question>
  static void answer(const Question& question, server::Response& w) {
    const bool json = writeAnswer(question, [&w](std::string_view piece) { w.write(piece); });
    w.add(answerFields(json));
  }

  // The cross-origin fields of every answer; for the name and the move, followed by the type
  // the server would find in them, given here so that it need not look (it finds the error
  // text's).
  static const server::Fields& answerFields(bool json) {
    static const server::Fields kCrossOrigin{
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE"},
        {"Access-Control-Allow-Headers",
         "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization,X-CSRF-Token"},
    };
    static const server::Fields kCrossOriginJson{kCrossOrigin,
                                                 {{"Content-Type", "text/plain; charset=utf-8"}}};
    return json ? kCrossOriginJson : kCrossOrigin;
  }

  static void fail(server::Response& w, std::string_view why) {
    w.fail(why, "bot::parseQuery, decoding the question");
  }

  struct Spare {
    void* block = nullptr;
    ~Spare() { ::operator delete(block); }
  };
  static Spare& spare() {
    thread_local Spare s;
    return s;
  }

  std::optional<QuestionDecoder> decoder_;  // once a body needs one
};

}  // namespace

// The answer's fields are added with the answer: a question that does not decode gets none.
std::unique_ptr<server::BodyReader> parseQuery(const server::Request&, server::Response&) {
  return std::make_unique<QuestionReader>();
}

void appendAnswer(const QuestionMessage& question, std::string& out) {
  writeAnswer(question, [&out](std::string_view piece) { out += piece; });
}

tictactoe::Grid gridOf(const QuestionMessage& question) {
  const Plate& b = question.Board;
  return gridOfCells(question.You, {b.Cell00, b.Cell01, b.Cell02, b.Cell10, b.Cell11, b.Cell12,
                                    b.Cell20, b.Cell21, b.Cell22});
}

}  // namespace bot
