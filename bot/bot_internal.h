// The turn answer's parts that the bot's own tests reach directly; no other caller needs them.
//
// Threads: pure functions of their arguments, callable from any thread at once.
#ifndef BOT_BOT_INTERNAL_H_
#define BOT_BOT_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bot/question.h"
#include "tictactoe/tictactoe.h"

namespace bot {

// The code of one cell: 1 when `symbolToTest` is `mySymbol` (byte for byte), else 0 when it is
// empty or one blank, else 2. Inline, as the grid is made from nine of them per question: most
// cells are empty and a mark is a byte or two, so it is a compare of lengths and of a byte or
// two.
inline std::int64_t tictactoeSymbolsToInt(std::string_view mySymbol,
                                          std::string_view symbolToTest) {
  const std::size_t n = symbolToTest.size();
  if (n == mySymbol.size()) {
    std::size_t i = 0;
    while (i < n && symbolToTest[i] == mySymbol[i]) ++i;
    if (i == n) return 1;
  }
  if (n == 0 || (n == 1 && symbolToTest[0] == ' ')) return 0;
  return 2;
}

// The grid of a question's board, "r-c" at [r][c], with `You` as the bot's own mark (code 1).
tictactoe::Grid gridOf(const QuestionMessage& question);

}  // namespace bot

#endif  // BOT_BOT_INTERNAL_H_
