// Comparing a text with a lower-case constant but for the case of its letters, a word at a time.
//
// Setting bit 5 of a byte maps A-Z onto a-z and leaves a-z, the digits and '-' as they are; the
// only other bytes it maps onto those are control characters (0x0D onto '-', 0x10-0x19 onto the
// digits). So a text without control characters, its bytes folded so, equals a constant of
// lower-case letters, digits and '-' exactly when the two are equal but for case.
//
// Pure and thread-safe.
#ifndef BASE_FOLDED_H_
#define BASE_FOLDED_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base {

// Whether the N bytes at `text` are the N bytes at `lower` but for case (see above).
// REQUIRES: no control character at `text`; only a-z, 0-9 and '-' at `lower`. With `lower` a
// constant, the constant's words are folded in at compile time.
template <std::size_t N>
bool equalsFolded(const char* text, const char* lower) {
  static_assert(N > 0);
  // `size` bytes, in the low ones. Fewer than eight are read as two loads that overlap where
  // they must, OR-ed together (a byte read twice lands on itself), which the compiler keeps in
  // registers where a copy into a zeroed word went through the stack.
  auto word = [](const char* at, std::size_t size) {
    auto load = [at]<class Word>(Word, std::size_t from) {
      Word w;
      std::memcpy(&w, at + from, sizeof w);
      return std::uint64_t{w};
    };
    if (size == 8) return load(std::uint64_t{}, 0);
    if (size >= 4) {
      return load(std::uint32_t{}, 0) | load(std::uint32_t{}, size - 4) << 8 * (size - 4);
    }
    if (size >= 2) {
      return load(std::uint16_t{}, 0) | load(std::uint16_t{}, size - 2) << 8 * (size - 2);
    }
    return load(std::uint8_t{}, 0);
  };
  constexpr std::uint64_t kFolds = 0x2020202020202020;
  for (std::size_t at = 0; at + 8 < N; at += 8) {
    if ((word(text + at, 8) | kFolds) != word(lower + at, 8)) return false;
  }
  // The last eight bytes (all of a shorter text), which may overlap those before.
  constexpr std::size_t size = N < 8 ? N : 8, at = N - size;
  constexpr std::uint64_t folds =
      size == 8 ? kFolds : kFolds & ((std::uint64_t{1} << 8 * size) - 1);
  return (word(text + at, size) | folds) == word(lower + at, size);
}

}  // namespace base

#endif  // BASE_FOLDED_H_
