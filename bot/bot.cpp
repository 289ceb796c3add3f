#include "bot/bot.h"

#include <charconv>

namespace bot {
namespace {

void appendNumber(std::string& out, std::int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// Feeds the body to the question decoder and answers once one JSON value is complete.
class QuestionReader final : public server::BodyReader {
 public:
  bool read(std::string_view bytes, server::Response& w) override {
    if (decoder_.feed(bytes) == QuestionDecoder::Status::kNeedMore) return false;
    answer(w);
    return true;
  }

  void end(server::Response& w, bool cutShort) override {
    if (cutShort) return fail(w, "unexpected EOF");
    decoder_.finish();
    answer(w);
  }

 private:
  void answer(server::Response& w) {
    if (decoder_.status() == QuestionDecoder::Status::kFailed) return fail(w, decoder_.error());
    thread_local std::string answer;  // its room is kept from one question to the next
    answer.clear();
    appendAnswer(decoder_.message(), answer);
    w.write(answer);
  }

  static void fail(server::Response& w, std::string_view why) {
    w.fail(std::string(why) + "\n    in bot::parseQuery, decoding the question");
  }

  QuestionDecoder decoder_;
};

}  // namespace

std::unique_ptr<server::BodyReader> parseQuery(const server::Request&, server::Response& w) {
  static const server::Fields kCrossOrigin{
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE"},
      {"Access-Control-Allow-Headers",
       "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization,X-CSRF-Token"},
  };
  w.add(kCrossOrigin);
  return std::make_unique<QuestionReader>();
}

void appendAnswer(const QuestionMessage& question, std::string& out) {
  if (question.Action == "init") {
    out += kNameAnswer;
  } else if (question.Action == "play-turn") {
    auto [target, score] = tictactoe::PlayOn(gridOf(question), 1);
    appendMoveAnswer(target, score, out);
  } else {
    out.append("Error ").append(question.Action);
  }
}

std::string answerOf(const QuestionMessage& question) {
  std::string out;
  appendAnswer(question, out);
  return out;
}

std::int64_t tictactoeSymbolsToInt(std::string_view mySymbol, std::string_view symbolToTest) {
  if (symbolToTest == mySymbol) return 1;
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

void appendMoveAnswer(tictactoe::Coords target, std::int64_t score, std::string& out) {
  out += R"({"play":")";
  appendNumber(out, target.X);
  out += '-';
  appendNumber(out, target.Y);
  out += R"(","Comment":"score )";
  appendNumber(out, score);
  out += R"("})";
}

std::string moveAnswer(tictactoe::Coords target, std::int64_t score) {
  std::string out;
  appendMoveAnswer(target, score, out);
  return out;
}

}  // namespace bot
