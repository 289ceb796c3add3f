#include "base/folded.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

namespace base {
namespace {

constexpr char kLower[] = "player-index-0123456789abcdefghijklmnopqrstuvwxyz";

// The compare of the first N bytes of kLower, against the same bytes in upper case and each
// byte in turn changed: a word read whole, in two overlapping halves or across words must see
// every byte, wherever the text starts.
template <std::size_t N>
void checkSize() {
  SCOPED_TRACE("size " + std::to_string(N));
  for (std::size_t offset = 0; offset < 8; ++offset) {
    std::string buffer(offset, '#');
    for (std::size_t i = 0; i < N; ++i) {
      const char c = kLower[i];
      buffer += c >= 'a' && c <= 'z' && i % 2 == 0 ? static_cast<char>(c - ('a' - 'A')) : c;
    }
    const char* const text = buffer.data() + offset;
    EXPECT_TRUE(equalsFolded<N>(text, kLower)) << "from offset " << offset;
    for (std::size_t i = 0; i < N; ++i) {
      for (const char other : {'_', '.', '~', '/', '{'}) {
        std::string changed = buffer;
        changed[offset + i] = other;
        EXPECT_FALSE(equalsFolded<N>(changed.data() + offset, kLower))
            << "byte " << i << " as " << other << ", from offset " << offset;
      }
    }
  }
}

template <std::size_t... N>
void checkSizes(std::index_sequence<N...>) {
  (checkSize<N + 1>(), ...);
}

TEST(EqualsFolded, SeesEveryByteAtEverySize) { checkSizes(std::make_index_sequence<20>()); }

}  // namespace
}  // namespace base
