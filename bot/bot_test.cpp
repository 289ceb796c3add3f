/*
 * Checks the turn answer in steps, on questions filled in by hand rather than decoded: the code of
 * one cell, the grid of nine, then the whole text.
 */
#include "bot/bot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bot/bot_internal.h"

namespace bot {
namespace {

std::string answerOf(const QuestionMessage& question) {
  std::string out;
  appendAnswer(question, out);
  return out;
}

// Equality is tested before blankness, so an empty or blank cell counts as the bot's own, 1, when
// "you" is the same text.
TEST(TurnTest, SymbolsToCodes) {
  struct Case {
    std::string_view you;
    std::string_view cell;
    std::int64_t code;
  };
  // The last four: a cell too long to keep is another mark, whatever "you" is.
  const std::vector<Case> cases = {
      {"X", "X", 1},       {"X", "", 0},       {"X", " ", 0},       {"X", "O", 2},
      {"X", "x", 2},       {"X", "X ", 2},     {"X", "  ", 2},      {"X", "Z", 2},
      {"", "", 1},         {"", " ", 0},       {"", "X", 2},        {" ", " ", 1},
      {" ", "", 0},        {" ", "X", 2},      {"XO", "XO", 1},     {"XO", "X", 2},
      {"X", kLongCell, 2}, {"", kLongCell, 2}, {" ", kLongCell, 2}, {"\xEF\xBF\xBD", kLongCell, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tictactoeSymbolsToInt(c.you, c.cell), c.code)
        << "you \"" << c.you << "\", cell \"" << c.cell << "\"";
  }
}

TEST(TurnTest, CellRCIsGridRC) {
  QuestionMessage q;
  q.You = "X";
  Plate& b = q.Board;
  b.Cell01 = "X";
  b.Cell12 = "O";
  b.Cell20 = " ";
  b.Cell22 = "O";
  const tictactoe::Grid g = gridOf(q);
  // Cell 0-1 equals "you" and gives 1, the blank at 2-0 gives 0 like the unset cells, and each O
  // gives 2.
  const tictactoe::Grid want{{{0, 1, 0}, {0, 0, 2}, {0, 0, 2}}};
  EXPECT_EQ(g, want);
}

TEST(TurnTest, Answers) {
  QuestionMessage q;
  EXPECT_EQ(answerOf(q), "Error ");
  q.Action = "init";
  EXPECT_EQ(answerOf(q), R"({"name":"QuenlorBruskoTictactoe"})");
  q.Action = "Init";
  EXPECT_EQ(answerOf(q), "Error Init");
  q.Action = "play-turn";
  // The empty "you" equals each empty cell, so the grid is all 1 and has no free cell to play.
  EXPECT_EQ(answerOf(q), R"({"play":"-1--1","Comment":"score -999"})");  // no you: all mine
  q.You = "O";
  EXPECT_EQ(answerOf(q), R"({"play":"0-0","Comment":"score 0"})");
  q.You = "X";
  q.Board.Cell00 = q.Board.Cell01 = q.Board.Cell10 = "O";
  q.Board.Cell11 = q.Board.Cell22 = "X";
  // O threatens 0-2 along the row and 2-0 down the column; X can block only one, hence the
  // negative score.
  EXPECT_EQ(answerOf(q), R"({"play":"0-2","Comment":"score -93"})");
  std::string out = "kept ";
  appendAnswer(q, out);
  EXPECT_EQ(out, R"(kept {"play":"0-2","Comment":"score -93"})");
}

}  // namespace
}  // namespace bot
