// The game engine: picks the best move on a 3x3 tic-tac-toe grid by searching the whole game
// tree, and scores it.
//
// A score is seen from the mover's side: 100 - n for a move that completes one of the mover's
// lines with n cells then occupied (a quicker win scores higher: 95 with the 5th mark), 0 for a
// move that fills the last free cell without completing a line, otherwise minus the score of the
// opponent's best reply. So a positive score is a forced win, 0 a draw with best play on both
// sides, and a negative score a forced loss, later losses scoring nearer 0.
//
// The engine does no I/O, allocates nothing and keeps no mutable state: every function here is
// pure and may be called from any number of threads at once.
#ifndef TICTACTOE_TICTACTOE_H_
#define TICTACTOE_TICTACTOE_H_

#include <array>
#include <cstdint>
#include <utility>

namespace tictactoe {

// The board, indexed [X][Y] with X and Y in 0..2. A cell code of 0 is a free cell; 1 and 2 are
// the two players' marks. Other codes are accepted: a code greater than 0 counts as an occupied
// cell, and a code counts as a player's mark only where it equals that player's code.
using Grid = std::array<std::array<std::int64_t, 3>, 3>;

// A cell position; (-1,-1) means no cell.
struct Coords {
  std::int64_t X;
  std::int64_t Y;
};

// Returns the best free cell of `tmap` for `currentPlayer` to mark, with its score. Among equally
// scored cells the first free one in the order (0,0), (0,1), (0,2), (1,0), ... (2,2) is chosen.
// When no cell of `tmap` is 0, returns (-1,-1) and -999. The opponent of player 1 is 2, and of
// any other code 1. `tmap` is not required to be a reachable position: a line already completed
// by the mover makes every free cell an immediate win; one of the opponent's goes unnoticed.
std::pair<Coords, std::int64_t> PlayOn(Grid tmap, std::int64_t currentPlayer);

}  // namespace tictactoe

#endif  // TICTACTOE_TICTACTOE_H_
