// PlayOn answers every grid of codes 0, 1 and 2, for player 1 or 2, from a table of all 3^9 such
// grids per player. The table is built at compile time by the search's own recurrence, taken
// bottom-up: a grid's answer needs only the answers of the grids one mark fuller, and those have
// larger indexes. Every other call takes the literal search.
#include "tictactoe/tictactoe.h"

#include <cstddef>
#include <cstdint>

#include "tictactoe/search.h"

namespace tictactoe {
namespace {

constexpr std::size_t kCells = 9;
constexpr std::size_t kGrids = 19683;  // 3^9

// A grid's index: cell (X,Y) is the base-3 digit of weight 3^(3X+Y).
constexpr std::array<std::uint32_t, kCells> kWeight = {1, 3, 9, 27, 81, 243, 729, 2187, 6561};

struct Answer {
  std::int8_t cell;  // 3X+Y, or -1 for no cell
  std::int16_t score;
};

// The lines of `alignments` as sets of cells, bit 3X+Y for cell (X,Y).
constexpr std::array<std::uint16_t, 8> kLineMasks = [] {
  std::array<std::uint16_t, 8> masks{};
  for (std::size_t i = 0; i < alignments.size(); ++i) {
    for (const Coords& c : alignments[i])
      masks[i] |= static_cast<std::uint16_t>(1 << (3 * c.X + c.Y));
  }
  return masks;
}();

// kCompletes[marks]: whether the set of cells `marks` holds a whole line.
constexpr std::array<bool, 512> kCompletes = [] {
  std::array<bool, 512> completes{};
  for (std::uint16_t marks = 0; marks < 512; ++marks) {
    for (std::uint16_t line : kLineMasks)
      completes[marks] = completes[marks] || (marks & line) == line;
  }
  return completes;
}();

using Table = std::array<std::array<Answer, kGrids>, 2>;  // [player - 1][grid index]

constexpr Table buildTable() {
  Table table{};
  for (std::size_t index = kGrids; index-- > 0;) {
    std::array<std::uint8_t, kCells> code{};
    std::uint16_t marks[3] = {0, 0, 0};
    std::int64_t occupied = 0;
    for (std::size_t k = 0, rest = index; k < kCells; ++k, rest /= 3) {
      code[k] = static_cast<std::uint8_t>(rest % 3);
      marks[code[k]] |= static_cast<std::uint16_t>(1u << k);
      occupied += code[k] != 0 ? 1 : 0;
    }
    for (std::int64_t player = 1; player <= 2; ++player) {
      Answer best{-1, static_cast<std::int16_t>(kNoMoveScore)};
      for (std::size_t k = 0; k < kCells; ++k) {
        if (code[k] != 0) continue;
        // scoreTarget: mark the cell, then a completed line, a full grid, or the reply.
        const std::int64_t n = occupied + 1;
        std::int64_t s;
        if (kCompletes[marks[player] | (1u << k)]) {
          s = winScore(n);
        } else if (n == 9) {
          s = 0;
        } else {
          const std::size_t next = index + static_cast<std::size_t>(player) * kWeight[k];
          s = -table[static_cast<std::size_t>(opponentOf(player) - 1)][next].score;
        }
        if (s > best.score) best = {static_cast<std::int8_t>(k), static_cast<std::int16_t>(s)};
      }
      table[static_cast<std::size_t>(player - 1)][index] = best;
    }
  }
  return table;
}

constexpr Table kTable = buildTable();

}  // namespace

std::pair<Coords, std::int64_t> PlayOn(Grid tmap, std::int64_t currentPlayer) {
  std::uint32_t index = 0;
  bool tabled = currentPlayer == 1 || currentPlayer == 2;
  for (std::size_t x = 0; x < 3; ++x) {
    for (std::size_t y = 0; y < 3; ++y) {
      const std::int64_t code = tmap[x][y];
      tabled = tabled && static_cast<std::uint64_t>(code) <= 2;
      index += static_cast<std::uint32_t>(code) * kWeight[3 * x + y];
    }
  }
  if (!tabled) return literal::PlayOn(tmap, currentPlayer);

  const Answer a = kTable[static_cast<std::size_t>(currentPlayer - 1)][index];
  if (a.cell < 0) return {kNoCell, kNoMoveScore};
  return {Coords{a.cell / 3, a.cell % 3}, a.score};
}

}  // namespace tictactoe
