/*
 * Plays the game out to its end by mutual recursion: PlayOn tries the free cells and keeps the
 * best, while scoreTarget marks one and either scores a finished game or negates the opponent's
 * best reply. Grids are passed by value, so no mark has to be undone.
 */
#include "tictactoe/search.h"

#include <cstddef>

namespace tictactoe::literal {

std::pair<Coords, std::int64_t> PlayOn(Grid tmap, std::int64_t currentPlayer,
                                       std::uint64_t* calls) {
  Coords beastCoord = kNoCell;
  std::int64_t beastScore = kNoMoveScore;
  for (std::int64_t x = 0; x < 3; ++x) {
    for (std::int64_t y = 0; y < 3; ++y) {
      if (tmap[static_cast<std::size_t>(x)][static_cast<std::size_t>(y)] != 0) continue;
      const std::int64_t s = scoreTarget(tmap, Coords{x, y}, currentPlayer, calls);
      // The strict comparison keeps the first of equal cells in scan order.
      if (s > beastScore) {
        beastCoord = Coords{x, y};
        beastScore = s;
      }
    }
  }
  return {beastCoord, beastScore};
}

std::int64_t scoreTarget(Grid tmap, Coords target, std::int64_t currentPlayer,
                         std::uint64_t* calls) {
  if (calls != nullptr) ++*calls;
  auto at = [&tmap](Coords c) -> std::int64_t& {
    return tmap[static_cast<std::size_t>(c.X)][static_cast<std::size_t>(c.Y)];
  };
  at(target) = currentPlayer;

  // The count includes the new mark: a line completed by the fifth mark scores 100 - 5 = 95, so
  // quicker wins score higher.
  std::int64_t n = 0;
  for (const auto& row : tmap) {
    for (std::int64_t cell : row) n += cell > 0 ? 1 : 0;
  }
  for (const auto& line : alignments) {
    if (at(line[0]) == currentPlayer && at(line[1]) == currentPlayer &&
        at(line[2]) == currentPlayer) {
      return winScore(n);
    }
  }
  // A full grid must stop here, since PlayOn would report -999 for it.
  if (n == 9) return 0;
  return -PlayOn(tmap, opponentOf(currentPlayer), calls).second;
}

}  // namespace tictactoe::literal
