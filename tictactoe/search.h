// The engine's rules and its literal search: the definition that every answer of PlayOn must
// equal. Internal to the engine; tests and benchmarks use it as the oracle.
//
// The literal search copies the grid at every level and tries every free cell, with no pruning
// and nothing remembered between positions: from the empty grid it scores 549,945 positions.
#ifndef TICTACTOE_SEARCH_H_
#define TICTACTOE_SEARCH_H_

#include <array>
#include <cstdint>
#include <utility>

#include "tictactoe/tictactoe.h"

namespace tictactoe {

// The 8 winning lines, in the order they are scanned.
inline constexpr std::array<std::array<Coords, 3>, 8> alignments{{
    {{{0, 0}, {0, 1}, {0, 2}}},
    {{{1, 0}, {1, 1}, {1, 2}}},
    {{{2, 0}, {2, 1}, {2, 2}}},
    {{{0, 0}, {1, 0}, {2, 0}}},
    {{{0, 1}, {1, 1}, {2, 1}}},
    {{{0, 2}, {1, 2}, {2, 2}}},
    {{{0, 0}, {1, 1}, {2, 2}}},
    {{{0, 2}, {1, 1}, {2, 0}}},
}};

// The score of a move that completes a line with `occupied` cells then occupied.
constexpr std::int64_t winScore(std::int64_t occupied) { return 100 - occupied; }

// What PlayOn reports when no cell is free.
inline constexpr Coords kNoCell{-1, -1};
inline constexpr std::int64_t kNoMoveScore = -999;

constexpr std::int64_t opponentOf(std::int64_t player) { return player == 1 ? 2 : 1; }

namespace literal {

// The exhaustive search. `calls`, when given, is incremented once per scoreTarget.
std::pair<Coords, std::int64_t> PlayOn(Grid tmap, std::int64_t currentPlayer,
                                       std::uint64_t* calls = nullptr);

// The score of `currentPlayer` marking the free cell `target` of `tmap`.
// REQUIRES: target.X and target.Y in 0..2.
std::int64_t scoreTarget(Grid tmap, Coords target, std::int64_t currentPlayer,
                         std::uint64_t* calls = nullptr);

}  // namespace literal
}  // namespace tictactoe

#endif  // TICTACTOE_SEARCH_H_
