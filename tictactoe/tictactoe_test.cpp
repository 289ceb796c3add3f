#include "tictactoe/tictactoe.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tictactoe/search.h"

namespace tictactoe {
namespace {

// Coords compared as a pair, so that failures print both coordinates.
std::pair<std::int64_t, std::int64_t> xy(Coords c) { return {c.X, c.Y}; }

Grid gridOfIndex(std::size_t index) {
  Grid g{};
  for (std::size_t k = 0; k < 9; ++k, index /= 3)
    g[k / 3][k % 3] = static_cast<std::int64_t>(index % 3);
  return g;
}

std::string show(const Grid& g) {
  std::string s;
  for (const auto& row : g) {
    for (std::int64_t c : row) s += std::to_string(c) + ' ';
    s += '/';
  }
  return s;
}

// The table behind PlayOn agrees with the literal search on every grid of codes 0, 1 and 2.
TEST(PlayOnTest, TableAgreesWithLiteralSearchOnEveryGrid) {
  for (std::size_t index = 0; index < 19683; ++index) {
    const Grid g = gridOfIndex(index);
    for (std::int64_t player = 1; player <= 2; ++player) {
      const auto [cell, score] = PlayOn(g, player);
      const auto [wantCell, wantScore] = literal::PlayOn(g, player);
      ASSERT_EQ(xy(cell), xy(wantCell)) << show(g) << " player " << player;
      ASSERT_EQ(score, wantScore) << show(g) << " player " << player;
    }
  }
}

struct Position {
  const char* name;
  std::vector<Coords> ones;  // cells holding 1, the player to move
  std::vector<Coords> twos;
  Coords want;
  std::int64_t wantScore;
};

TEST(PlayOnTest, KnownPositions) {
  const std::vector<Position> positions = {
      {"empty", {}, {}, {0, 0}, 0},
      {"full",
       {{0, 0}, {0, 2}, {1, 1}, {1, 2}, {2, 1}},
       {{0, 1}, {1, 0}, {2, 0}, {2, 2}},
       {-1, -1},
       -999},
      {"win in one", {{0, 0}, {0, 1}}, {}, {0, 2}, 97},
      {"win with the fifth mark", {{0, 0}, {0, 1}}, {{1, 0}, {1, 1}}, {0, 2}, 95},
      {"block", {{1, 1}}, {{0, 0}, {0, 1}}, {0, 2}, 0},
      {"reply to a corner", {}, {{0, 0}}, {1, 1}, 0},
      {"reply to the centre", {}, {{1, 1}}, {0, 0}, 0},
      {"opposite corners", {{1, 1}}, {{0, 0}, {2, 2}}, {0, 1}, 0},
      {"fork", {{0, 0}, {2, 2}}, {{1, 1}}, {0, 2}, 94},
      {"every move loses", {{1, 1}, {2, 2}}, {{0, 0}, {0, 1}, {1, 0}}, {0, 2}, -93},
      {"line already complete", {{0, 0}, {0, 1}, {0, 2}}, {}, {1, 0}, 96},
      {"last cell completes a line",
       {{0, 0}, {0, 2}, {1, 1}, {2, 1}},
       {{0, 1}, {1, 0}, {1, 2}, {2, 0}},
       {2, 2},
       91},
      {"last cell completes nothing",
       {{0, 0}, {0, 2}, {1, 0}, {2, 1}},
       {{0, 1}, {1, 1}, {1, 2}, {2, 0}},
       {2, 2},
       0},
  };
  for (const Position& p : positions) {
    Grid g{};
    for (Coords c : p.ones) g[static_cast<std::size_t>(c.X)][static_cast<std::size_t>(c.Y)] = 1;
    for (Coords c : p.twos) g[static_cast<std::size_t>(c.X)][static_cast<std::size_t>(c.Y)] = 2;
    const auto [cell, score] = PlayOn(g, 1);
    EXPECT_EQ(xy(cell), xy(p.want)) << p.name;
    EXPECT_EQ(score, p.wantScore) << p.name;
  }
  const auto [cell, score] = PlayOn(Grid{}, 2);
  EXPECT_EQ(xy(cell), xy(Coords{0, 0}));
  EXPECT_EQ(score, 0);
}

// Codes other than 0, 1 and 2, and players other than 1 and 2, follow the literal rules: 0 is
// free, above 0 is occupied, and only the mover's own code makes its lines.
TEST(PlayOnTest, OddCodesAndPlayers) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    Grid grid;
    std::int64_t player;
    Coords want;
    std::int64_t wantScore;
  };
  const std::vector<Case> cases = {
      // The last free cell fills the board.
      {"large codes occupy", {{{7, kMax, 7}, {7, 7, 7}, {7, 7, 0}}}, 1, {2, 2}, 0},
      // Negative codes are neither free nor occupied: the board never counts as full, so the
      // reply finds no free cell and its -999 turns into 999.
      {"negative codes", {{{-1, -1, -1}, {-1, kMin, -1}, {-1, -1, 0}}}, 1, {2, 2}, 999},
      {"nothing free", {{{-5, 3, 3}, {3, 3, 3}, {3, 3, 3}}}, 1, {-1, -1}, -999},
      // Player 0 leaves its cell at 0, so a line of free cells is its own.
      {"player zero", Grid{}, 0, {0, 0}, 100},
      {"player three completes", {{{3, 3, 0}, {0, 0, 0}, {0, 0, 0}}}, 3, {0, 2}, 97},
      // Player 3's mark only occupies its cell; players 1 and 2 then draw around the centre.
      {"player three", {{{0, 0, 0}, {0, 2, 0}, {0, 0, 0}}}, 3, {0, 0}, 0},
      // -4 at (2,1) is not occupied (7 cells are), and player 1 then completes the diagonal on
      // (2,2) with 8: -92. -4 at (2,2) leaves 1 the last free cell and 2 no reply: -999.
      {"negative player", {{{1, 2, 1}, {2, 1, 2}, {2, 0, 0}}}, -4, {2, 1}, -92},
      // 9 occupies (0,1). 2 at (0,2) forces 1 to (2,0), a fork that wins with the 8th mark
      // (-92); 2 at (1,0), the next free cell, draws.
      {"odd code mid-game", {{{1, 9, 0}, {0, 2, 0}, {0, 0, 1}}}, 2, {1, 0}, 0},
  };
  for (const Case& c : cases) {
    const auto [cell, score] = PlayOn(c.grid, c.player);
    EXPECT_EQ(xy(cell), xy(c.want)) << c.name;
    EXPECT_EQ(score, c.wantScore) << c.name;
  }
}

TEST(LiteralSearchTest, ScoresEveryPositionBelowTheEmptyGrid) {
  std::uint64_t calls = 0;
  literal::PlayOn(Grid{}, 1, &calls);
  EXPECT_EQ(calls, 549'945u);
}

}  // namespace
}  // namespace tictactoe
