#include "server/http/sniff.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace server {
namespace {

using namespace std::string_literals;

// The bytes written as hexadecimal pairs separated by spaces, "89 50 4E 47".
std::string hex(std::string_view pairs) {
  std::string out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 3) {
    out.push_back(static_cast<char>(digit(pairs[i]) * 16 + digit(pairs[i + 1])));
  }
  return out;
}

// `size` bytes of `fill`.
std::string fill(std::size_t size, char byte = '\0') { return std::string(size, byte); }

// `base` with `what` written over it from offset `at` (growing it when needed).
std::string with(std::string base, std::size_t at, std::string_view what) {
  if (base.size() < at + what.size()) base.resize(at + what.size(), '\0');
  base.replace(at, what.size(), what);
  return base;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct Case {
  std::string name;
  std::string input;
  std::string_view want;
};

std::vector<Case> cases() {
  // A 4-byte MPEG audio frame header and the places the next one is expected: the frame size
  // is bitrate * scale / sample rate, plus one when the padding bit is set.
  const std::string mp3v3 = hex("FF FB 90 00");   // 80000 b/s, 44100 Hz: next at 261
  const std::string mp3v2 = hex("FF F3 90 00");   // 128000 b/s, 44100 Hz: next at 417
  const std::string mp3v1 = hex("FF EB 90 00");   // scale 72, 80000 b/s, 44100 Hz: next at 130
  const std::string mp3pad = hex("FF FB 92 00");  // padded: next at 261 + 1
  const std::string mp3k32 = hex("FF FB 98 00");  // 80000 b/s, 32000 Hz: next at 360
  const std::string mp3top = hex("FF FB E4 00");  // 160000 b/s, 48000 Hz: next at 480
  const std::string mp3far = hex("FF FB E8 00");  // 160000 b/s, 32000 Hz: next at 720
  const std::string mp3l2 = hex("FF FD 90 00");   // layer II
  const std::string nosync = hex("FE FB 90 00");  // first sync byte wrong
  const std::string ebml = hex("1A 45 DF A3");
  const std::string webmHead =
      ebml + hex("9F 42 86 81 01 42 F7 81 01 42 F2 81 04 42 F3 81 08 42 82 84");
  return {
      // Text and binary: the typical body, and the edges of the binary data bytes.
      {"Empty", "", kText},
      {"Json", R"({"play":"1-1","Comment":"score 0"})", kText},
      {"Nul", "a" + fill(1) + "b", kBinary},
      {"Backspace", "a\x08z", kBinary},
      {"Tab", "a\tz", kText},
      {"LineFeed", "a\nz", kText},
      {"VerticalTab", "a\vz", kBinary},
      {"FormFeed", "a\fz", kText},
      {"CarriageReturn", "a\rz", kText},
      {"ShiftOut", "a\x0Ez", kBinary},
      {"Substitute", "a\x1Az", kBinary},
      {"Escape", "a\x1Bz", kText},
      {"FileSeparator", "a\x1Cz", kBinary},
      {"UnitSeparator", "a\x1Fz", kBinary},
      {"Delete", "a\x7Fz", kText},
      {"HighBytes", "caf\xC3\xA9 \x80\xFF", kText},

      // Only the first 512 bytes count.
      {"BinaryByteAt511", with(fill(600, 'a'), 511, fill(1)), kBinary},
      {"BinaryByteAt512", with(fill(600, 'a'), 512, fill(1)), kText},
      {"BinaryByteAt600", with(fill(700, 'a'), 600, fill(1)), kText},
      {"TagEndsAtByte512", fill(506, ' ') + "<html>", kHtml},
      {"TagTerminatorPastByte512", fill(507, ' ') + "<html>", kText},

      // HTML: every tag of the table, in any case, after leading white space, ended by a space
      // or '>'.
      {"Doctype", "<!DOCTYPE html>", kHtml},
      {"DoctypeLower", "<!doctype HTML >", kHtml},
      {"Html", "<html>", kHtml},
      {"HtmlMixedCase", " \t\n\r\f<HtMl>", kHtml},
      {"Head", "<HEAD>", kHtml},
      {"Script", "<script src=x>", kHtml},
      {"Iframe", "<iframe >", kHtml},
      {"H1", "<h1>", kHtml},
      {"Div", "<DiV class=a>", kHtml},
      {"Font", "<font>", kHtml},
      {"Table", "<table>", kHtml},
      {"A", "<a href=x>", kHtml},
      {"Style", "<style>", kHtml},
      {"Title", "<TITLE>", kHtml},
      {"B", "<b>", kHtml},
      {"Body", "<body>", kHtml},
      {"Br", "<br>", kHtml},
      {"P", "<P>", kHtml},
      {"Comment", "<!-- x -->", kHtml},
      {"CommentClosed", "<!-->", kHtml},
      {"TagNotTerminated", "<htmlx>", kText},
      {"TagAtEnd", "<html", kText},
      {"TagThenTab", "<html\t>", kText},
      {"TagThenSlash", "<br/>", kText},
      {"CommentThenDash", "<!---->", kText},
      {"DoctypeTwoSpaces", "<!DOCTYPE  html>", kText},
      {"LeadingText", "x<html>", kText},
      {"LeadingNbsp", "\xC2\xA0<html>", kText},
      {"LeadingVerticalTab", "\v<html>", kBinary},
      {"LetterLookalike", "<\xC8TML>", kText},  // 0xC8 & 0xDF is not 'H'
      {"Utf8BomThenHtml", "\xEF\xBB\xBF<html>", kText},

      // XML, PDF, PostScript.
      {"Xml", "<?xml version=\"1.0\"?>", kXml},
      {"XmlAfterWhiteSpace", "\n <?xml-stylesheet", kXml},
      {"XmlUpperCase", "<?XML version=\"1.0\"?>", kText},
      {"Pdf", "%PDF-1.7\n", "application/pdf"},
      {"PdfAfterWhiteSpace", " %PDF-1.7\n", kText},
      {"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"PostScriptCase", "%!PS-adobe-3.0\n", kText},

      // Byte order marks: four-byte patterns, so a shorter body does not match.
      {"Utf16BeBom", hex("FE FF 00 41"), "text/plain; charset=utf-16be"},
      {"Utf16LeBom", hex("FF FE 41 00"), "text/plain; charset=utf-16le"},
      {"Utf8Bom", "\xEF\xBB\xBFhi", kText},
      {"Utf8BomThenBinary", hex("EF BB BF 00 01"), kText},
      {"Utf16BeBomAlone", hex("FE FF"), kText},
      {"Utf16BeBomThreeBytes", hex("FE FF 00"), kBinary},

      // Images.
      {"Icon", hex("00 00 01 00 01 00"), "image/x-icon"},
      {"Cursor", hex("00 00 02 00 01 00"), "image/x-icon"},
      {"Bmp", "BM" + fill(4), "image/bmp"},
      {"TextStartingBM", "BMW", "image/bmp"},
      {"Gif87a", "GIF87a", "image/gif"},
      {"Gif89a", "GIF89a" + fill(2), "image/gif"},
      {"Gif88a", "GIF88a", kText},
      {"Webp", "RIFF" + hex("24 00 00 00") + "WEBPVP8 ", "image/webp"},
      {"RiffWebpNoVp", "RIFF" + hex("24 00 00 00") + "WEBPXX", kBinary},
      {"Png", hex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D"), "image/png"},
      {"Jpeg", hex("FF D8 FF E0 00 10"), "image/jpeg"},

      // Audio and video tables.
      {"Aiff", "FORM" + hex("00 01 02 03") + "AIFF", "audio/aiff"},
      {"Id3", "ID3" + hex("04 00 00"), "audio/mpeg"},
      {"Ogg", "OggS" + fill(1) + hex("02"), "application/ogg"},
      {"OggNoNul", "OggS!", kText},
      {"Midi", "MThd" + hex("00 00 00 06 00 01"), "audio/midi"},
      {"MidiWrongLength", "MThd" + hex("00 00 00 07 00 01"), kBinary},
      {"Avi", "RIFF" + hex("FF FF FF FF") + "AVI LIST", "video/avi"},
      {"Wave", "RIFF" + hex("24 08 00 00") + "WAVEfmt ", "audio/wave"},

      // MP4: an "ftyp" box with an "mp4" brand, major or compatible, within the box.
      {"Mp4Major", hex("00 00 00 18") + "ftypmp42" + hex("00 00 00 00") + "isomavc1", "video/mp4"},
      {"Mp4Compatible", hex("00 00 00 1C") + "ftypisom" + hex("00 00 02 00") + "isomiso2mp41",
       "video/mp4"},
      {"Mp4BrandOnlyInVersion", hex("00 00 00 14") + "ftypisom" + "mp42" + "avc1", kBinary},
      {"Mp4BrandPastBox", hex("00 00 00 10") + "ftypisom" + hex("00 00 00 00") + "mp41", kBinary},
      {"Mp4BoxSizeOdd", hex("00 00 00 1A") + "ftypmp42" + fill(14), kBinary},
      {"Mp4BoxLongerThanBody", hex("00 00 00 20") + "ftypmp42" + fill(12), kBinary},
      {"Mp4BoxPastByte512", with(hex("00 00 02 04") + "ftypmp42", 600, "x"), kBinary},
      {"Mp4BoxSize256IsIcon", with(hex("00 00 01 00") + "ftypmp42", 255, "x"), "image/x-icon"},

      // WebM: an EBML header whose DocType (element 0x4282) is "webm".
      {"Webm", webmHead + "webm" + hex("42 87 81 02"), "video/webm"},
      {"Matroska", ebml + hex("9F 42 82 88") + "matroska" + hex("42 87 81 02"), kBinary},
      {"WebmPadded", ebml + hex("42 82 86 00 00") + "webm" + hex("42 87"), "video/webm"},
      {"WebmEightByteSize", ebml + hex("42 82 01 00 00 00 00 00 00 04") + "webm" + hex("42 87"),
       "video/webm"},
      {"WebmDocTypeAt37", with(ebml, 37, hex("42 82 84") + "webm" + hex("42 87")), "video/webm"},
      {"WebmDocTypeAt38", with(ebml, 38, hex("42 82 84") + "webm" + hex("42 87")), kBinary},
      {"WebmEndsWithDocType", webmHead + "webm", kBinary},

      // MP3 without ID3: a frame header, and another where the frame it starts ends.
      {"Mp3", with(with(fill(300), 0, mp3v3), 261, mp3v3), "audio/mpeg"},
      {"Mp3Version2", with(with(fill(450), 0, mp3v2), 417, mp3v2), "audio/mpeg"},
      {"Mp3Version1", with(with(fill(150), 0, mp3v1), 130, mp3v1), "audio/mpeg"},
      {"Mp3Padded", with(with(fill(300), 0, mp3pad), 262, mp3pad), "audio/mpeg"},
      {"Mp3PaddedNotAt261", with(with(fill(300), 0, mp3pad), 261, mp3pad), kBinary},
      {"Mp3SingleFrame", with(fill(300), 0, mp3v3), kBinary},
      {"Mp3SecondHeaderCut", mp3v3 + fill(257) + mp3v3.substr(0, 3), kBinary},
      {"Mp3At32kHz", with(with(fill(400), 0, mp3k32), 360, mp3k32), "audio/mpeg"},
      {"Mp3TopBitrate", with(with(fill(500), 0, mp3top), 480, mp3top), "audio/mpeg"},
      {"Mp3FreeBitrate", with(fill(300), 0, hex("FF FB 00 00")), kBinary},
      {"Mp3BadBitrate", with(with(fill(300), 0, hex("FF FB F0 00")), 261, mp3v3), kBinary},
      {"Mp3BadSampleRate", with(with(fill(300), 0, hex("FF FB 9C 00")), 261, mp3v3), kBinary},
      {"Mp3LayerII", with(with(fill(300), 0, mp3l2), 261, mp3l2), kBinary},
      {"Mp3NoSync", with(with(fill(300), 0, nosync), 261, nosync), kBinary},
      {"Mp3NextFramePastByte512", with(with(fill(800), 0, mp3far), 720, mp3far), kBinary},

      // Fonts.
      {"EmbeddedOpenType", fill(34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"TrueType", hex("00 01 00 00 00 0F"), "font/ttf"},
      {"OpenType", "OTTO" + fill(2), "font/otf"},
      {"Collection", "ttcf" + fill(2), "font/collection"},
      {"Woff", "wOFF" + fill(2), "font/woff"},
      {"Woff2", "wOF2" + fill(2), "font/woff2"},

      // Archives.
      {"Gzip", hex("1F 8B 08 00"), "application/x-gzip"},
      {"GzipNotDeflate", hex("1F 8B 07 00"), kBinary},
      {"Zip", "PK" + hex("03 04 14 00"), "application/zip"},
      {"Rar4", "Rar!" + hex("1A 07 00 CF"), "application/x-rar-compressed"},
      {"Rar5", "Rar!" + hex("1A 07 01 00"), kBinary},

      // WebAssembly, after the standard's tables.
      {"Wasm", "\0asm"s + hex("01 00 00 00"), "application/wasm"},
      {"WasmLookalike", "\0asn"s, kBinary},
      {"WasmWithEotSignature", with("\0asm"s, 34, "LP"), "application/vnd.ms-fontobject"},
  };
}

TEST(SniffContentType, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffContentType(c.input), c.want);
  }
}

// Text is told from binary data eight bytes at a time: every control byte, binary or white
// space, at every place of a text that spans words and a tail, and the bytes beside 0x20.
TEST(SniffContentType, FindsABinaryByteAtEveryPlace) {
  constexpr std::size_t kSize = 21;
  for (unsigned byte = 0; byte < 0x100; ++byte) {
    if (byte >= 0x21 && byte < 0xff) continue;
    const bool binary = byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) ||
                        (byte >= 0x1C && byte <= 0x1F);
    for (std::size_t at = 1; at < kSize; ++at) {  // after a leading 'E', as the bot's errors
      std::string text = "E" + fill(kSize - 1, 'x');
      text[at] = static_cast<char>(byte);
      SCOPED_TRACE("byte " + std::to_string(byte) + " at " + std::to_string(at));
      EXPECT_EQ(sniffContentType(text), binary ? kBinary : kText);
    }
  }
}

}  // namespace
}  // namespace server
