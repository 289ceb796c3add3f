#include "bot/bot.h"

#include <algorithm>
#include <charconv>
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

// Hands the answer to `write` in one or two pieces, so that it is built in no buffer of its own.
// Returns true for the name and the move, plain JSON text whose type is known without looking at
// it; an error text repeats the action, which may hold any character.
template <class Write>
bool writeAnswer(const QuestionMessage& question, Write write) {
  if (question.Action == "init") {
    write(kNameAnswer);
    return true;
  }
  if (question.Action == "play-turn") {
    auto [target, score] = tictactoe::PlayOn(gridOf(question), 1);
    char buffer[kLongestMoveAnswer];
    write(formatMoveAnswer(target, score, buffer));
    return true;
  }
  write("Error ");
  write(question.Action);
  return false;
}

// Feeds the body to the question decoder and answers once one JSON value is complete.
class QuestionReader final : public server::BodyReader {
 public:
  // Every question takes a reader, which its own thread deletes: each thread keeps the block of
  // its last reader for its next one.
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

  bool read(std::string_view bytes, server::Response& w) override {
    if (decoder_.feed(bytes) == QuestionDecoder::Status::kNeedMore) return false;
    answer(w);
    return true;
  }

  void end(server::Response& w, std::string_view readError) override {
    if (!readError.empty()) return fail(w, readError);
    decoder_.finish();
    answer(w);
  }

 private:
  void answer(server::Response& w) {
    if (decoder_.status() == QuestionDecoder::Status::kFailed) return fail(w, decoder_.error());
    const bool json =
        writeAnswer(decoder_.message(), [&w](std::string_view piece) { w.write(piece); });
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

  QuestionDecoder decoder_;
};

}  // namespace

// The answer's fields are added with the answer: a question that does not decode gets none.
std::unique_ptr<server::BodyReader> parseQuery(const server::Request&, server::Response&) {
  return std::make_unique<QuestionReader>();
}

void appendAnswer(const QuestionMessage& question, std::string& out) {
  writeAnswer(question, [&out](std::string_view piece) { out += piece; });
}

std::int64_t tictactoeSymbolsToInt(std::string_view mySymbol, std::string_view symbolToTest) {
  // Marks are a byte or two: compared here rather than through a library call.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  };
  if (same(symbolToTest, mySymbol)) return 1;
  if (symbolToTest.empty() || symbolToTest == " ") return 0;
  return 2;
}

tictactoe::Grid gridOf(const QuestionMessage& question) {
  const Plate& b = question.Board;
  const std::string_view you = question.You;
  auto code = [you](const std::string& cell) { return tictactoeSymbolsToInt(you, cell); };
  return {{
      {code(b.Cell00), code(b.Cell01), code(b.Cell02)},
      {code(b.Cell10), code(b.Cell11), code(b.Cell12)},
      {code(b.Cell20), code(b.Cell21), code(b.Cell22)},
  }};
}

}  // namespace bot
