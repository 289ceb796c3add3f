#include "server/http/sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

// The byte patterns, masks and steps below follow the WHATWG MIME Sniffing Standard
// (https://mimesniff.spec.whatwg.org/), "rules for identifying an unknown MIME type" with the
// sniff-scriptable flag set, and the pattern matching algorithms it calls.

namespace server {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kMp3 = "audio/mpeg";

// One row of a pattern table. A byte of the input matches a byte of `bytes` when the input byte
// ANDed with the mask byte equals it; an empty `mask` stands for 0xFF throughout.
struct Pattern {
  std::string_view bytes;
  std::string_view mask;
  bool skipWhitespace;  // leading whitespace bytes are ignored
  bool tagTerminated;   // a tag-terminating byte must follow `bytes`
  std::string_view type;
};

// Rows for "<TAG" followed by a tag-terminating byte, case-insensitive, after any leading
// whitespace. The masks are 0xDF on each letter and 0xFF elsewhere.
constexpr Pattern htmlTag(std::string_view bytes, std::string_view mask) {
  return {bytes, mask, true, true, kHtml};
}

// The rows of the first table, consulted with the sniff-scriptable flag set.
constexpr std::array kScriptable = {
    htmlTag("<!DOCTYPE HTML", "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"),
    htmlTag("<HTML", "\xFF\xDF\xDF\xDF\xDF"),
    htmlTag("<HEAD", "\xFF\xDF\xDF\xDF\xDF"),
    htmlTag("<SCRIPT", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"),
    htmlTag("<IFRAME", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"),
    htmlTag("<H1", "\xFF\xDF\xFF"),
    htmlTag("<DIV", "\xFF\xDF\xDF\xDF"),
    htmlTag("<FONT", "\xFF\xDF\xDF\xDF\xDF"),
    htmlTag("<TABLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    htmlTag("<A", "\xFF\xDF"),
    htmlTag("<STYLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    htmlTag("<TITLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    htmlTag("<B", "\xFF\xDF"),
    htmlTag("<BODY", "\xFF\xDF\xDF\xDF\xDF"),
    htmlTag("<BR", "\xFF\xDF\xDF"),
    htmlTag("<P", "\xFF\xDF"),
    htmlTag("<!--", ""),
    Pattern{"<?xml", "", true, false, kXml},
    Pattern{"%PDF-", "", false, false, "application/pdf"},
};

// The second table: PostScript and the byte order marks.
constexpr std::array kTextual = {
    Pattern{"%!PS-Adobe-", "", false, false, "application/postscript"},
    Pattern{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false,
            "text/plain; charset=utf-16be"},
    Pattern{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false,
            "text/plain; charset=utf-16le"},
    Pattern{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, false, kText},
};

// Four significant bytes, four of any value (a chunk size), four significant bytes.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

constexpr std::array kImage = {
    Pattern{"\x00\x00\x01\x00"sv, "", false, false, "image/x-icon"},
    Pattern{"\x00\x00\x02\x00"sv, "", false, false, "image/x-icon"},
    Pattern{"BM", "", false, false, "image/bmp"},
    Pattern{"GIF87a", "", false, false, "image/gif"},
    Pattern{"GIF89a", "", false, false, "image/gif"},
    Pattern{"RIFF\x00\x00\x00\x00WEBPVP"sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, false,
            "image/webp"},
    Pattern{"\x89PNG\r\n\x1A\n", "", false, false, "image/png"},
    Pattern{"\xFF\xD8\xFF", "", false, false, "image/jpeg"},
};

constexpr std::array kAudioVideo = {
    Pattern{"FORM\x00\x00\x00\x00"
            "AIFF"sv,
            kRiffMask, false, false, "audio/aiff"},
    Pattern{"ID3", "", false, false, kMp3},
    Pattern{"OggS\x00"sv, "", false, false, "application/ogg"},
    Pattern{"MThd\x00\x00\x00\x06"sv, "", false, false, "audio/midi"},
    Pattern{"RIFF\x00\x00\x00\x00"
            "AVI "sv,
            kRiffMask, false, false, "video/avi"},
    Pattern{"RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, false, false, "audio/wave"},
};

constexpr std::array kFont = {
    // 34 bytes of any value, then "LP".
    Pattern{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
            false, false, "application/vnd.ms-fontobject"},
    Pattern{"\x00\x01\x00\x00"sv, "", false, false, "font/ttf"},
    Pattern{"OTTO", "", false, false, "font/otf"},
    Pattern{"ttcf", "", false, false, "font/collection"},
    Pattern{"wOFF", "", false, false, "font/woff"},
    Pattern{"wOF2", "", false, false, "font/woff2"},
};

constexpr std::array kArchive = {
    Pattern{"\x1F\x8B\x08", "", false, false, "application/x-gzip"},
    Pattern{"PK\x03\x04", "", false, false, "application/zip"},
    Pattern{"Rar!\x1A\x07\x00"sv, "", false, false, "application/x-rar-compressed"},
};

// Not in the standard: the WebAssembly binary module signature.
constexpr std::array kWasm = {
    Pattern{"\x00"
            "asm"sv,
            "", false, false, "application/wasm"},
};

template <std::size_t N>
constexpr bool wellFormed(const std::array<Pattern, N>& table) {
  for (const Pattern& p : table) {
    if (p.bytes.empty() || !(p.mask.empty() || p.mask.size() == p.bytes.size())) return false;
  }
  return true;
}
static_assert(kFont[0].bytes.size() == 36);
static_assert(wellFormed(kScriptable) && wellFormed(kTextual) && wellFormed(kImage) &&
              wellFormed(kAudioVideo) && wellFormed(kFont) && wellFormed(kArchive) &&
              wellFormed(kWasm));

constexpr std::uint8_t byteAt(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

constexpr bool isWhitespaceByte(std::uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

constexpr bool isTagTerminatingByte(std::uint8_t b) { return b == 0x20 || b == 0x3E; }

constexpr bool isBinaryDataByte(std::uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool matches(std::string_view input, const Pattern& p) {
  std::size_t s = 0;
  if (p.skipWhitespace) {
    while (s < input.size() && isWhitespaceByte(byteAt(input, s))) ++s;
  }
  const std::size_t n = p.bytes.size();
  if (input.size() - s < n + (p.tagTerminated ? 1 : 0)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t mask = p.mask.empty() ? 0xFF : byteAt(p.mask, i);
    if ((byteAt(input, s + i) & mask) != byteAt(p.bytes, i)) return false;
  }
  return !p.tagTerminated || isTagTerminatingByte(byteAt(input, s + n));
}

// The type of the first row of `table` that `input` matches, or empty for none.
std::string_view firstMatch(std::string_view input, std::span<const Pattern> table) {
  for (const Pattern& p : table) {
    if (matches(input, p)) return p.type;
  }
  return {};
}

bool hasAt(std::string_view s, std::size_t at, std::string_view what) {
  return at <= s.size() && s.substr(at, what.size()) == what;
}

// An ISO base media file whose leading "ftyp" box names an "mp4" brand.
bool isMp4(std::string_view seq) {
  const std::size_t length = seq.size();
  if (length < 12) return false;
  const std::uint32_t boxSize = std::uint32_t{byteAt(seq, 0)} << 24 |
                                std::uint32_t{byteAt(seq, 1)} << 16 |
                                std::uint32_t{byteAt(seq, 2)} << 8 | std::uint32_t{byteAt(seq, 3)};
  if (length < boxSize || boxSize % 4 != 0) return false;
  if (!hasAt(seq, 4, "ftyp")) return false;
  if (hasAt(seq, 8, "mp4")) return true;
  // Skips the major brand's version number.
  for (std::size_t read = 16; read < boxSize; read += 4) {
    if (hasAt(seq, read, "mp4")) return true;
  }
  return false;
}

// The byte count of the EBML variable-length integer that starts at `seq[at]`.
std::size_t vintSize(std::string_view seq, std::size_t at) {
  unsigned mask = 0x80;
  std::size_t size = 1;
  while (size < 8 && size < seq.size()) {
    if ((byteAt(seq, at) & mask) != 0) break;
    mask >>= 1;
    ++size;
  }
  return size;
}

// An EBML document whose DocType element, within its first 38 bytes, is "webm" (possibly
// preceded by NUL padding).
bool isWebm(std::string_view seq) {
  const std::size_t length = seq.size();
  if (!hasAt(seq, 0, "\x1A\x45\xDF\xA3")) return false;
  for (std::size_t iter = 4; iter < length && iter < 38; ++iter) {
    if (!hasAt(seq, iter, "\x42\x82")) continue;
    iter += 2;
    if (iter >= length) return false;
    iter += vintSize(seq, iter);  // the element's data size
    if (iter >= length - 4) return false;
    std::size_t at = iter;
    while (at < length && seq[at] == '\0') ++at;
    if (hasAt(seq, at, "webm")) return true;
  }
  return false;
}

constexpr std::array<std::uint32_t, 15> kMp3Rates = {0,      32000,  40000,  48000,  56000,
                                                     64000,  80000,  96000,  112000, 128000,
                                                     160000, 192000, 224000, 256000, 320000};
constexpr std::array<std::uint32_t, 15> kMp25Rates = {0,     8000,   16000,  24000,  32000,
                                                      40000, 48000,  56000,  64000,  80000,
                                                      96000, 112000, 128000, 144000, 160000};
constexpr std::array<std::uint32_t, 3> kSampleRates = {44100, 48000, 32000};

// A plausible MPEG audio layer III frame header (four bytes, all present) at `seq[s]`:
// the sync bits set, and no reserved layer, bitrate or sample rate value.
bool isMp3Header(std::string_view seq, std::size_t s) {
  if (s > seq.size() || seq.size() - s < 4) return false;
  if (byteAt(seq, s) != 0xFF || (byteAt(seq, s + 1) & 0xE0) != 0xE0) return false;
  const unsigned layer = (byteAt(seq, s + 1) & 0x06u) >> 1;
  if (layer == 0) return false;
  if ((byteAt(seq, s + 2) & 0xF0u) >> 4 == 15) return false;
  if ((byteAt(seq, s + 2) & 0x0Cu) >> 2 == 3) return false;
  return 4 - layer == 3;
}

// The size of the frame whose header, already matched by isMp3Header, is at `seq[s]`,
// truncated to whole bytes.
std::size_t mp3FrameSize(std::string_view seq, std::size_t s) {
  const unsigned version = (byteAt(seq, s + 1) & 0x18u) >> 3;
  const unsigned bitrateIndex = (byteAt(seq, s + 2) & 0xF0u) >> 4;
  const std::uint32_t bitrate =
      (version & 1) != 0 ? kMp25Rates[bitrateIndex] : kMp3Rates[bitrateIndex];
  const std::uint32_t freq = kSampleRates[(byteAt(seq, s + 2) & 0x0Cu) >> 2];
  const std::uint32_t scale = version == 1 ? 72 : 144;
  const bool pad = (byteAt(seq, s + 2) & 0x02u) != 0;
  return bitrate * scale / freq + (pad ? 1 : 0);
}

// An MPEG audio frame header at the start, and another where that frame ends.
bool isMp3WithoutId3(std::string_view seq) {
  if (!isMp3Header(seq, 0)) return false;
  const std::size_t skipped = mp3FrameSize(seq, 0);
  if (skipped < 4 || skipped > seq.size()) return false;
  return isMp3Header(seq, skipped);
}

// Eight bytes at a time where none is below 0x20, as in nearly every text: a byte's high bit is
// set in the flags when it is below 0x20 (a borrow may flag one wrongly only above one rightly
// flagged, which the exact test then settles).
bool hasBinaryDataByte(std::string_view seq) {
  const char* p = seq.data();
  const char* const end = p + seq.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  for (; end - p >= 8; p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if (((v - kOnes * 0x20) & ~v & (kOnes * 0x80)) == 0) continue;
    for (std::size_t i = 0; i < 8; ++i) {
      if (isBinaryDataByte(static_cast<std::uint8_t>(p[i]))) return true;
    }
  }
  for (; p != end; ++p) {
    if (isBinaryDataByte(static_cast<std::uint8_t>(*p))) return true;
  }
  return false;
}

// Bytes that can begin a row of a table at offset 0. Every row that skips leading whitespace
// begins with '<', and the EOT row, whose first byte may be anything, is looked for by its "LP".
constexpr std::array<bool, 256> kLeadBytes = [] {
  std::array<bool, 256> lead{};
  auto add = [&lead](std::span<const Pattern> table) {
    for (const Pattern& p : table) {
      const unsigned mask = p.mask.empty() ? 0xFF : byteAt(p.mask, 0);
      if (mask == 0) continue;
      for (unsigned b = 0; b < 256; ++b) lead[b] = lead[b] || (b & mask) == byteAt(p.bytes, 0);
    }
  };
  add(kScriptable);
  add(kTextual);
  add(kImage);
  add(kAudioVideo);
  add(kFont);
  add(kArchive);
  add(kWasm);
  lead[0x1A] = true;  // WebM
  lead[0xFF] = true;  // an MP3 frame
  return lead;
}();

constexpr bool onlyTagsSkipWhitespace(std::span<const Pattern> table) {
  for (const Pattern& p : table) {
    if (p.skipWhitespace && p.bytes[0] != '<') return false;
  }
  return true;
}
static_assert(onlyTagsSkipWhitespace(kScriptable));

// True when no row, signature or algorithm can match `header`, which is then text or binary.
bool plainlyUnsigned(std::string_view header) {
  const std::size_t n = header.size();
  if (n == 0 || kLeadBytes[byteAt(header, 0)]) return false;
  std::size_t s = 0;
  while (s < n && isWhitespaceByte(byteAt(header, s))) ++s;
  if (s < n && header[s] == '<') return false;
  if (n >= 36 && header[34] == 'L' && header[35] == 'P') return false;  // EOT
  return !(n >= 8 && std::memcmp(header.data() + 4, "ftyp", 4) == 0);   // MP4
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  const std::string_view header = data.substr(0, kSniffLength);
  if (plainlyUnsigned(header)) return hasBinaryDataByte(header) ? kOctetStream : kText;
  std::string_view type;
  if (!(type = firstMatch(header, kScriptable)).empty()) return type;
  if (!(type = firstMatch(header, kTextual)).empty()) return type;
  if (!(type = firstMatch(header, kImage)).empty()) return type;
  if (!(type = firstMatch(header, kAudioVideo)).empty()) return type;
  if (isMp4(header)) return "video/mp4";
  if (isWebm(header)) return "video/webm";
  if (isMp3WithoutId3(header)) return kMp3;
  if (!(type = firstMatch(header, kFont)).empty()) return type;
  if (!(type = firstMatch(header, kArchive)).empty()) return type;
  if (!(type = firstMatch(header, kWasm)).empty()) return type;
  return hasBinaryDataByte(header) ? kOctetStream : kText;
}

}  // namespace server
