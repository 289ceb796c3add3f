// The bot endpoint: decodes a game host's question and answers it.
//
// "init" is answered with the bot's name, "play-turn" with the bot's move, any other action with
// an error text; a body that does not decode fails the request, and the server then closes the
// connection without an answer. Every answer carries the cross-origin fields, so that pages of
// any origin may call the bot. Nothing is kept between requests.
#ifndef BOT_BOT_H_
#define BOT_BOT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bot/question.h"
#include "server/http.h"
#include "tictactoe/tictactoe.h"

namespace bot {

inline constexpr std::string_view kNameAnswer = R"({"name":"QuenlorBruskoTictactoe"})";

// The handler of every path but the page's.
std::unique_ptr<server::BodyReader> parseQuery(const server::Request& r, server::Response& w);

// Appends the answer to a question that decoded to `out`.
void appendAnswer(const QuestionMessage& question, std::string& out);
std::string answerOf(const QuestionMessage& question);

// The code of one cell: 1 when `symbolToTest` is `mySymbol` (byte for byte), else 0 when it is
// empty or one blank, else 2.
std::int64_t tictactoeSymbolsToInt(std::string_view mySymbol, std::string_view symbolToTest);

// The grid of a question's board, "r-c" at [r][c], with `You` as the bot's own mark (code 1).
tictactoe::Grid gridOf(const QuestionMessage& question);

// {"play":"X-Y","Comment":"score S"}
void appendMoveAnswer(tictactoe::Coords target, std::int64_t score, std::string& out);
std::string moveAnswer(tictactoe::Coords target, std::int64_t score);

}  // namespace bot

#endif  // BOT_BOT_H_
