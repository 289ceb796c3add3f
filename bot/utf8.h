// UTF-8 and UTF-16 helpers for the question decoder: checking a multi-byte UTF-8 sequence one
// byte at a time, encoding a code point, and pairing surrogates.
//
// A sequence is valid as Unicode defines it: shortest form, no surrogate code points, nothing
// above U+10FFFF.
//
// Threads: the functions are pure and callable from any thread; a Sequence belongs to the one
// reader that uses it.
#ifndef BOT_UTF8_H_
#define BOT_UTF8_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace bot::utf8 {

inline constexpr std::uint32_t kReplacement = 0xFFFD;

enum class Step : std::uint8_t { kMore, kComplete, kInvalid };

// A multi-byte sequence being read.
struct Sequence {
  std::array<unsigned char, 4> bytes{};
  std::uint8_t length = 0;                // of the whole sequence, from its first byte
  std::uint8_t have = 0;                  // bytes read so far
  unsigned char low = 0x80, high = 0xBF;  // the range allowed for the next byte

  // Starts a sequence at a byte of 0x80 or above; false when that byte cannot begin one.
  constexpr bool begin(unsigned char c) {
    // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4).
    low = 0x80;
    high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    bytes[0] = c;
    have = 1;
    return true;
  }

  // Takes the next byte. On kInvalid the byte is not part of the sequence, and none of the
  // `have` bytes read begins a valid one.
  constexpr Step next(unsigned char c) {
    if (c < low || c > high) return Step::kInvalid;
    bytes[have++] = c;
    low = 0x80;
    high = 0xBF;
    return have == length ? Step::kComplete : Step::kMore;
  }

  // REQUIRES: next() returned kComplete.
  constexpr std::uint32_t codePoint() const {
    constexpr unsigned char kLeadMask[5] = {0, 0, 0x1F, 0x0F, 0x07};
    std::uint32_t cp = bytes[0] & kLeadMask[length];
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (bytes[i] & 0x3Fu);
    return cp;
  }
};

// Writes the UTF-8 form of `cp` (at most U+10FFFF, not a surrogate) and returns its length.
constexpr std::size_t encode(std::uint32_t cp, unsigned char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

constexpr bool isHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool isLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
// The code point of a surrogate pair.
constexpr std::uint32_t combine(std::uint32_t high, std::uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace bot::utf8

#endif  // BOT_UTF8_H_
