// The turn answer's parts that the bot's own tests reach directly; no other caller needs them.
//
// Threads: pure functions of their arguments, callable from any thread at once.
#ifndef BOT_BOT_INTERNAL_H_
#define BOT_BOT_INTERNAL_H_

#include <cstdint>
#include <string_view>

#include "bot/question.h"
#include "tictactoe/tictactoe.h"

namespace bot {

// The code of one cell: 1 when `symbolToTest` is `mySymbol` (byte for byte), else 0 when it is
// empty or one blank, else 2.
std::int64_t tictactoeSymbolsToInt(std::string_view mySymbol, std::string_view symbolToTest);

// The grid of a question's board, "r-c" at [r][c], with `You` as the bot's own mark (code 1).
tictactoe::Grid gridOf(const QuestionMessage& question);

}  // namespace bot

#endif  // BOT_BOT_INTERNAL_H_
