#include "bot/question.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bot/question_state.h"

// Every allocation of the test binary is counted, so the tests can tell what decoding costs.
namespace {
// The constant initializer makes the counter ready before any dynamic initialization runs, so
// strings built at start-up, such as the constants below, may already call operator new. It only
// grows; a test takes the difference of two readings.
std::atomic<std::size_t> allocations{0};
}  // namespace

// All are kept out of line: inlined, g++ pairs malloc and free with the operators it sees and
// warns of a mismatch. The array forms are replaced too, as a sanitizer's runtime would
// otherwise take them without going through the single ones.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // Relaxed order is enough, as the count guards no other memory. The attempt is counted before
  // malloc runs, so one that then fails counts too.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, while operator new has to
  // return a non-null pointer even for size zero; hence the one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  // The throwing form of operator new may not return null: callers use the result without a check.
  throw std::bad_alloc();
}
// Forwarding to the single form counts an array once and gives it the same malloc origin, which
// the deletes below rely on.
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
// The memory comes from malloc in both forms of new above, so free is its counterpart in all four
// deletes; a null pointer is fine for free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced as well, so that a delete that passes the size also ends in free;
// free needs no size.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace bot {
namespace {

using namespace std::string_literals;
using Status = QuestionDecoder::Status;

// The message expected for this body has neither "game-id" nor "game", as the decoder checks those
// two and drops them. Its longest kept text, "play-turn", has 9 bytes and fits inside a
// std::string without a heap block, which the allocation test depends on.
const std::string kTypical =
    R"({"game-id":"g1","action":"play-turn","game":"tictactoe","players":2,)"
    R"("board":{"0-0":"X","1-1":"O"},"you":"X","player-index":0})";

// Errors are compared as whole texts, so the figures in these two constants must be the ones the
// decoder reports. The bodies that provoke them are sized from kMaxNesting and kMaxQuestionTexts
// instead, so a change of either limit has to be matched here.
const std::string kNestingError = "objects and arrays nest deeper than 10000 levels";
const std::string kTextsError = "the texts of the question exceed 1048576 bytes";

// n escaped slashes, which decode to n slashes.
std::string slashes(std::size_t n) {
  // The body grows by two bytes for each decoded one. That separates a cap measured in decoded
  // bytes from one measured in raw bytes: slashes(1048576) takes 2097152 bytes of the body and
  // still fits the cap exactly.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\\/";
  return s;
}

// Builds n copies of U+FFFD in UTF-8, the text expected for n invalid bytes or n unpaired
// surrogates. Each is three bytes long, so replacements(2) has 6 bytes.
std::string replacements(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
  return s;
}

// One row of the table: a body and what must come of it. check() looks at the error only when want
// is empty, so the builders below set one or the other. Rows share no state, and their order does
// not matter.
struct Case {
  std::string body;
  std::optional<QuestionMessage> want;  // empty when the body does not decode
  std::string error;                    // then: the error text
  bool endsAtFinish = false;            // the outcome is known only once the body has ended
};

// A body that decodes is settled by its last byte at the latest: the closing brace, or the last
// letter of null. That is why endsAtFinish is false here without a choice.
Case Decodes(std::string body, QuestionMessage want) {
  return {std::move(body), std::move(want), "", false};
}
// For errors the decoder must report while it is being fed, before finish() is called. "12 "
// belongs here, because the space ends the number.
Case Fails(std::string body, std::string error) {
  return {std::move(body), std::nullopt, std::move(error), false};
}
// For bodies that are still open when their last byte is in, so that only finish() can settle
// them. "12" belongs here: another digit could follow, and the mismatch is known only at the end.
Case FailsAtFinish(std::string body, std::string error) {
  return {std::move(body), std::nullopt, std::move(error), true};
}

// Builds the error for a value of the wrong type. With "a string" and "integer field \"players\""
// it gives: cannot decode a string into the integer field "players". The caller puts the quotes
// around the field name.
std::string mismatch(std::string_view what, std::string_view field) {
  // The s suffix starts the sum with a std::string, and the views are converted explicitly, since
  // operator+ does not join a std::string with a std::string_view in the language versions before
  // C++26.
  return "cannot decode "s + std::string(what) + " into the " + std::string(field);
}
// The counterpart of mismatch() for the outermost value, which has no field to name: an array, a
// string, a number, true or false where the question itself should be. null is not among them, as
// it decodes to an empty message.
std::string notAnObject(std::string_view what) {
  return "cannot decode "s + std::string(what) + " as the question, which must be an object";
}

// Nested containers n deep, alternating arrays and objects so that the nesting is tracked,
// not merely counted. With `wrong` > 0, the closer of the level that many levels up from the
// innermost one is swapped for the other kind of closer.
std::string nested(std::size_t n, std::size_t wrong = 0) {
  // The closers are collected from the outermost level inwards, the same way as the openers, and
  // reversed at the end. nested(3) gives [{"k":[1]}] and nested(3, 1) gives [{"k":[1}}].
  std::string open, close;
  for (std::size_t i = 0; i < n; ++i) {
    // The kinds repeat with a period of three: array, object, array, and again. The level's index
    // therefore tells which error a swapped closer gives. nested(9999, 100) swaps at i = 9899, and
    // 9899 % 3 is 2, an array, so a '}' arrives after an array element.
    const bool array = i % 3 != 1;
    open += array ? "[" : R"({"k":)";
    // The innermost level has i = n - 1, so wrong = 1 picks it and wrong = n picks the outermost.
    // Zero means no swap and has to be tested for, though n - i cannot reach it inside the loop.
    const bool swap = wrong != 0 && n - i == wrong;
    // The two flags are compared so that a swap turns either kind into the other: an array gets
    // ']' unless swapped, an object gets ']' only when swapped.
    close += (array != swap) ? ']' : '}';
  }
  // The innermost closer was added last but has to come first after the 1.
  std::reverse(close.begin(), close.end());
  return open + "1" + close;
}

// Each expected message names only the fields the case sets; g++ warns about the others,
// which keep their defaults on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
std::vector<Case> cases() {
  const std::string r = replacements(1);
  // A text of exactly the cap. Alone it decodes, and one more byte fails with kTextsError, except
  // in a board cell, where a text that is too long by itself is kept as kLongCell.
  const std::string mib(kMaxQuestionTexts, 'a');
  // Two halves fill the cap exactly, 524288 + 524288 = 1048576, so one further byte in either
  // breaks it. After "action" is set to a half, a null leaves that text in place and counted, so a
  // "you" of a half and one byte still fails.
  const std::string half(kMaxQuestionTexts / 2, 'h');
  // The ends of the signed 64-bit range. The table also holds the numbers one beyond each,
  // 9223372036854775808 and -9223372036854775809, which must be reported as out of range and not
  // wrap round.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Rows with a NUL byte need the s suffix, since a plain literal would end there. Literals are
  // broken after some hex escapes because such an escape takes in every hex digit that follows:
  // "\xB1" and "d" must stay apart. Where 0xFF is repeated kMaxQuestionTexts / 3 times, 349525
  // bytes become 1048575, so one more letter meets the cap and two exceed it.
  return {
      // What game hosts send.
      Decodes(kTypical, {.Action = "play-turn",
                         .Players = 2,
                         .Board = {.Cell00 = "X", .Cell11 = "O"},
                         .You = "X",
                         .PlayerIndex = 0}),
      Decodes(R"({"action":"init"})", {.Action = "init"}),
      Decodes(R"({"action":"INIT"})", {.Action = "INIT"}),
      Decodes("{}", {}),
      Decodes("null", {}),
      Decodes(" \t\r\n{ \"action\" :\r\n\"init\" ,\t\"board\" : { } }", {.Action = "init"}),

      // Nothing after the value is looked at.
      Decodes(R"({"action":"init"}})", {.Action = "init"}),
      Decodes(R"({"action":"init"}{"action":"play-turn"})", {.Action = "init"}),
      Decodes("{\"action\":\"init\"}\xFF\0\"["s, {.Action = "init"}),
      Decodes("null]", {}),
      Decodes("nullnull", {}),

      // Keys: exact, case-folded, escaped; anything else is skipped with its value.
      Decodes(R"({"Action":"init"})", {.Action = "init"}),
      Decodes(R"({"ACTION":"init"})", {.Action = "init"}),
      Decodes(R"({"PlAyErS":2,"YOU":"O","Player-Index":1,"BOARD":{"1-2":"X"}})",
              {.Players = 2, .Board = {.Cell12 = "X"}, .You = "O", .PlayerIndex = 1}),
      Fails(R"({"Game-ID":7})", mismatch("a number", "text field \"game-id\"")),
      Decodes("{\"player\xC5\xBF\":4,\"PLAYER\\u017F\":5}", {.Players = 5}),  // U+017F is s
      // The Kelvin sign folds to k, which no key holds; dotted and dotless I fold to no ASCII.
      Decodes("{\"\xE2\x84\xAA\":\"k\",\"game-\xC4\xB1"
              "d\":\"a\",\"game-\xC4\xB0"
              "d\":\"b\"}",
              {}),
      Decodes("{\"\xEF\xBD\x81"
              "ction\":\"x\",\"action\xFF\":\"y\",\"act\\u0000ion\":\"z\"}",
              {}),
      Decodes(R"({"\u0061ction":"init","Y\u006fu":"t"})", {.Action = "init", .You = "t"}),
      Fails(R"({"g\u0041me":[]})", mismatch("an array", "text field \"game\"")),
      // Twelve characters, seventy-two bytes.
      Decodes(R"({"\u0070\u006C\u0061\u0079\u0065\u0072\u002D\u0069\u006E\u0064\u0065\u0078":3})",
              {.PlayerIndex = 3}),
      Decodes(R"({"actionaction":"x","actio":"y","player-indexx":1,"player-inde":2,"":3,)"
              R"("0-0":"X","board ":{}})",
              {}),
      Decodes(R"({"action":"init","extra":{"deep":[1,2,3]}})", {.Action = "init"}),
      Decodes(R"({"x":[{"action":"a"},[],[[{}]],"s",-1.5e+3,0.0E-0,2E9,true,false,null],)"
              R"("y":{"action":"b","board":{"0-0":"X"}},"action":"init"})",
              {.Action = "init"}),
      Decodes(R"({"board":{"3-3":"X","0-0 ":"X","00":"X","x":{"1-1":"X"},"action":"X",)"
              R"("1-1":"O"}})",
              {.Board = {.Cell11 = "O"}}),
      // A skipped string is checked for syntax only.
      Decodes("{\"x\":\"\\ud800\\\"\xFF\xC0\x80\",\"action\":\"init\"}", {.Action = "init"}),

      // A repeated key is decoded again over the same field; null changes nothing.
      Decodes(R"({"action":"init","action":"play-turn"})", {.Action = "play-turn"}),
      Decodes(R"({"action":"play-turn","Action":""})", {.Action = ""}),
      Decodes(R"({"players":2,"players":-3})", {.Players = -3}),
      Decodes(R"({"board":{"0-0":"X","1-1":"O"},"board":{"1-1":"X","2-2":"O"}})",
              {.Board = {.Cell00 = "X", .Cell11 = "X", .Cell22 = "O"}}),
      Decodes(R"({"board":{"0-1":"X","0-1":"O"},"board":{}})", {.Board = {.Cell01 = "O"}}),
      Decodes(R"({"action":"init","action":null,"players":7,"players":null,)"
              R"("board":{"2-0":"X"},"board":null,"board":{"2-0":null}})",
              {.Action = "init", .Players = 7, .Board = {.Cell20 = "X"}}),
      Decodes(R"({"action":null,"players":null,"board":null})", {}),

      // Escapes and surrogates.
      Decodes(R"({"action":"\"\\\/\b\f\n\r\t"})", {.Action = "\"\\/\b\f\n\r\t"}),
      Decodes(R"({"action":"\u0041\u00e9\u20AC\uFFFF\u0000"})",
              {.Action = "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF\0"s}),
      Decodes(R"({"you":"\uD83D\uDE00\udbff\udfff"})", {.You = "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"}),
      Decodes(R"({"you":"\ud800"})", {.You = r}),
      Decodes(R"({"you":"\ud800\u0041"})", {.You = r + "A"}),
      Decodes(R"({"you":"\ud800x\udc00"})", {.You = r + "x" + r}),
      Decodes(R"({"you":"\udc00\ud800"})", {.You = r + r}),
      Decodes(R"({"you":"\ud800\ud800\udc00"})", {.You = r + "\xF0\x90\x80\x80"}),
      Decodes(R"({"you":"\ud800\n\ud800\\\uDBFF\uE000"})",
              {.You = r + "\n" + r + "\\" + r + "\xEE\x80\x80"}),
      Decodes("{\"you\":\"\\ud800\xC3\xA9\"}", {.You = r + "\xC3\xA9"}),

      // UTF-8: each byte that begins no valid sequence is one U+FFFD.
      Decodes("{\"you\":\"\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF\xF0\x90\x80\x80"
              "\xF4\x8F\xBF\xBF\x7F\"}",
              {.You = "\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF\xF0\x90\x80\x80"
                      "\xF4\x8F\xBF\xBF\x7F"}),
      Decodes("{\"you\":\"\xE2\x82"
              "a\"}",
              {.You = r + r + "a"}),
      Decodes("{\"you\":\"\x80\xBF\xC0\x80\xC1\xBF\xF5\xFF\"}", {.You = replacements(8)}),
      Decodes("{\"you\":\"\xE0\x80\x80\xF0\x80\x80\x80\"}", {.You = replacements(7)}),  // overlong
      Decodes("{\"you\":\"\xED\xA0\x80\xED\xBF\xBF\"}", {.You = replacements(6)}),  // surrogates
      Decodes("{\"you\":\"\xF4\x90\x80\x80\"}", {.You = replacements(4)}),  // above U+10FFFF
      Decodes("{\"you\":\"\xF5\x80\x80\x80\xF8\x88\x80\x80\x80\"}", {.You = replacements(9)}),
      Decodes("{\"you\":\"\xF0\x9F\x98\"}", {.You = replacements(3)}),
      Decodes("{\"you\":\"\xC3\xC3\xA9\xE2\x82\\u0041\"}", {.You = r + "\xC3\xA9" + r + r + "A"}),

      // Integers.
      Decodes(R"({"players":5,"players":-0})", {}),
      Decodes(R"({"players":9223372036854775807,"player-index":-9223372036854775808})",
              {.Players = kMax, .PlayerIndex = kMin}),
      Decodes(R"({"players": 42 ,"player-index":-1234567890123})",
              {.Players = 42, .PlayerIndex = -1234567890123}),
      Fails(R"({"players":9223372036854775808})",
            mismatch("a number outside the signed 64-bit range", "integer field \"players\"")),
      Fails(R"({"player-index":-9223372036854775809})",
            mismatch("a number outside the signed 64-bit range", "integer field \"player-index\"")),
      Fails(R"({"players":18446744073709551616})",
            mismatch("a number outside the signed 64-bit range", "integer field \"players\"")),
      Fails(R"({"action":"init","players":2.5})",
            mismatch("a number with a fraction", "integer field \"players\"")),
      Fails(R"({"players":2.0})",
            mismatch("a number with a fraction", "integer field \"players\"")),
      Fails(R"({"players":1.5e3})",
            mismatch("a number with a fraction", "integer field \"players\"")),
      Fails(R"({"players":1e2})",
            mismatch("a number with an exponent", "integer field \"players\"")),
      Fails(R"({"players":-0E+0})",
            mismatch("a number with an exponent", "integer field \"players\"")),
      Fails(R"({"action":"init","players":"2"})",
            mismatch("a string", "integer field \"players\"")),
      Fails(R"({"PLAYERS":true})", mismatch("true", "integer field \"players\"")),
      Fails(R"({"player-index":false})", mismatch("false", "integer field \"player-index\"")),
      Fails(R"({"players":[2]})", mismatch("an array", "integer field \"players\"")),
      Fails(R"({"players":{}})", mismatch("an object", "integer field \"players\"")),

      // Number syntax, wherever the number is.
      Fails(R"({"players":01})", "unexpected character '1' after an object member"),
      Fails(R"({"players":-})", "unexpected character '}' in a number"),
      Fails(R"({"players":1.})", "unexpected character '}' in a number"),
      Fails(R"({"x":1.e5})", "unexpected character 'e' in a number"),
      Fails(R"({"x":1e})", "unexpected character '}' in a number"),
      Fails(R"({"x":1E+})", "unexpected character '}' in a number"),
      Fails(R"({"x":-a})", "unexpected character 'a' in a number"),
      Fails(R"({"x":1.5.5})", "unexpected character '.' after an object member"),
      Fails(R"({"x":1e5.5})", "unexpected character '.' after an object member"),
      Fails(R"({"players":+1})", "unexpected character '+' where a value should begin"),
      Fails(R"({"x":.5})", "unexpected character '.' where a value should begin"),

      // Other mismatched types.
      Fails(R"({"action":1})", mismatch("a number", "text field \"action\"")),
      Fails(R"({"action":true})", mismatch("true", "text field \"action\"")),
      Fails(R"({"game-id":false})", mismatch("false", "text field \"game-id\"")),
      Fails(R"({"you":["X"]})", mismatch("an array", "text field \"you\"")),
      Fails(R"({"Game":{}})", mismatch("an object", "text field \"game\"")),
      Fails(R"({"board":"X"})", mismatch("a string", "object field \"board\"")),
      Fails(R"({"board":-1})", mismatch("a number", "object field \"board\"")),
      Fails(R"({"board":[]})", mismatch("an array", "object field \"board\"")),
      Fails(R"({"board":true})", mismatch("true", "object field \"board\"")),
      Fails(R"({"board":{"1-1":1}})", mismatch("a number", "text field \"1-1\" of \"board\"")),
      Fails(R"({"board":{"0-0":"X","2-2":{"x":1}}})",
            mismatch("an object", "text field \"2-2\" of \"board\"")),
      Fails("[]", notAnObject("an array")),
      Fails(R"([{"action":"init"}])", notAnObject("an array")),
      Fails(R"("init")", notAnObject("a string")),
      Fails("true", notAnObject("true")),
      Fails("false", notAnObject("false")),
      Fails("12 ", notAnObject("a number")),
      Fails("-0x", notAnObject("a number")),
      Fails("01", notAnObject("a number")),  // the value is 0; what follows is not looked at
      FailsAtFinish("12", notAnObject("a number")),
      FailsAtFinish("-1.5e+3", notAnObject("a number")),

      // The whole value is read before a mismatch counts; the first mismatch is reported,
      // unless the value turns out to be malformed.
      Fails(R"({"players":"2","action":1})", mismatch("a string", "integer field \"players\"")),
      Fails(R"({"board":{"0-0":1},"board":"x","action":[]})",
            mismatch("a number", "text field \"0-0\" of \"board\"")),
      Fails(R"({"players":"2",})", "unexpected character '}' where an object key should begin"),
      Fails(R"({"action":1,"x":[1,2}})", "unexpected character '}' after an array element"),
      Fails("{\"players\":\"2\",\"action\":\"\x01\"}", "unexpected byte 0x01 inside a string"),
      Fails(R"({"action":[],"x":tru})", "unexpected character '}' in the literal true"),
      Fails("[1,2}", "unexpected character '}' after an array element"),
      FailsAtFinish(R"({"players":"2")", "unexpected EOF"),
      FailsAtFinish("[1,2", "unexpected EOF"),
      FailsAtFinish("\"abc", "unexpected EOF"),

      // Malformed JSON.
      Fails("}", "unexpected character '}' where a value should begin"),
      Fails("\f{}", "unexpected byte 0x0C where a value should begin"),
      Fails("\v{}", "unexpected byte 0x0B where a value should begin"),
      Fails("\xC2\xA0{}", "unexpected byte 0xC2 where a value should begin"),
      Fails("\xEF\xBB\xBF{}", "unexpected byte 0xEF where a value should begin"),
      Fails(R"({"action" "init"})", "unexpected character '\"' after an object key"),
      Fails(R"({"action":"init" "you":"X"})", "unexpected character '\"' after an object member"),
      Fails(R"({"action":"init"])", "unexpected character ']' after an object member"),
      Fails(R"({,})", "unexpected character ',' where an object key should begin"),
      Fails(R"({"action":"init",})", "unexpected character '}' where an object key should begin"),
      Fails(R"({"board":{"0-0":"X",}})",
            "unexpected character '}' where an object key should begin"),
      Fails("{'action':'init'}", "unexpected character '\\'' where an object key should begin"),
      Fails(R"({"x":{1:2}})", "unexpected character '1' where an object key should begin"),
      Fails(R"({"x":{"y":}})", "unexpected character '}' where a value should begin"),
      Fails(R"({"x":[1}})", "unexpected character '}' after an array element"),
      Fails(R"({"x":[1 2]})", "unexpected character '2' after an array element"),
      Fails(R"({"x":[1,]})", "unexpected character ']' where a value should begin"),
      Fails(R"({"x":[,1]})", "unexpected character ',' where a value should begin"),
      Fails(R"({"x":True})", "unexpected character 'T' where a value should begin"),
      Fails(R"({"x":nul})", "unexpected character '}' in the literal null"),
      Fails(R"({"x":fals e})", "unexpected character ' ' in the literal false"),
      Fails("nulL", "unexpected character 'L' in the literal null"),
      Fails("{\"action\":\"a\nb\"}", "unexpected byte 0x0A inside a string"),
      Fails("{\"act\tion\":1}", "unexpected byte 0x09 inside a string"),
      Fails("{\"x\":\"\x1F\"}", "unexpected byte 0x1F inside a string"),
      Fails(R"({"action":"\x41"})", "unexpected character 'x' after a backslash in a string"),
      Fails(R"({"action":"\U0041"})", "unexpected character 'U' after a backslash in a string"),
      Fails(R"({"x":"\'"})", "unexpected character '\\'' after a backslash in a string"),
      Fails(R"({"action":"\u12G4"})", "unexpected character 'G' in a \\u escape of a string"),
      Fails(R"({"action":"\u12"})", "unexpected character '\"' in a \\u escape of a string"),
      Fails(R"({"action":"\ud800\u12x4"})", "unexpected character 'x' in a \\u escape of a string"),

      // The body ends early.
      FailsAtFinish("", "EOF"),
      FailsAtFinish(" \t\r\n ", "EOF"),
      FailsAtFinish("{", "unexpected EOF"),
      FailsAtFinish(R"({"action")", "unexpected EOF"),
      FailsAtFinish(R"({"action":)", "unexpected EOF"),
      FailsAtFinish(R"({"action":"in)", "unexpected EOF"),
      FailsAtFinish(R"({"action":"init")", "unexpected EOF"),
      FailsAtFinish(R"({"action":"init",)", "unexpected EOF"),
      FailsAtFinish(R"({"action":"\)", "unexpected EOF"),
      FailsAtFinish(R"({"action":"\u00)", "unexpected EOF"),
      FailsAtFinish(R"({"action":"\ud800)", "unexpected EOF"),
      FailsAtFinish("{\"you\":\"\xE2\x82", "unexpected EOF"),
      FailsAtFinish(R"({"players":12)", "unexpected EOF"),
      FailsAtFinish(R"({"board":{"0-0":"X"})", "unexpected EOF"),
      FailsAtFinish(R"({"x":[{"y":[)", "unexpected EOF"),
      FailsAtFinish("nul", "unexpected EOF"),
      FailsAtFinish("-", "unexpected EOF"),
      FailsAtFinish("1.", "unexpected EOF"),
      FailsAtFinish("1e+", "unexpected EOF"),
      FailsAtFinish("[", "unexpected EOF"),

      // The texts kept, together, are capped; a replaced text no longer counts, nor does
      // anything skipped or checked only, and U+FFFD counts with its three bytes.
      Decodes(R"({"action":")" + mib + R"("})", {.Action = mib}),
      Fails(R"({"action":")" + mib + R"(a"})", kTextsError),
      Decodes(R"({"you":")" + half + R"(","board":{"1-1":")" + half + R"("}})",
              {.Board = {.Cell11 = half}, .You = half}),
      Fails(R"({"you":")" + half + R"(","board":{"1-1":")" + half + R"(h"}})", kTextsError),
      Fails(R"({"action":")" + half + R"(","action":null,"you":")" + half + R"(h"})", kTextsError),
      Decodes(R"({"action":")" + mib + R"(","action":")" + mib + R"("})", {.Action = mib}),
      Decodes(R"({"action":")" + half + R"(","action":")" + half + R"(","action":")" + half +
                  R"(","you":")" + half + R"("})",
              {.Action = half, .You = half}),
      Decodes(R"({"action":")" + mib + R"(","action":"b","you":")" + mib.substr(1) + R"("})",
              {.Action = "b", .You = mib.substr(1)}),
      Decodes(R"({"x":")" + mib + mib + R"(",")" + mib + R"(":1,"action":"init"})",
              {.Action = "init"}),
      Decodes(R"({"you":")" + std::string(kMaxQuestionTexts / 3, '\xFF') + R"(a"})",
              {.You = replacements(kMaxQuestionTexts / 3) + "a"}),
      Fails(R"({"you":")" + std::string(kMaxQuestionTexts / 3, '\xFF') + R"(ab"})", kTextsError),
      Fails(R"({"players":"2","action":")" + mib + mib + R"("})",
            mismatch("a string", "integer field \"players\"")),
      // "game-id" and "game" are checked as texts, with the syntax of a kept text, and dropped.
      Decodes(R"({"game-id":")" + mib + mib + R"(","GAME":")" + mib + R"(","action":"init"})",
              {.Action = "init"}),
      Decodes("{\"game\":\"\\ud800\\n\xFF\xC0\\u00e9\",\"you\":\"X\"}", {.You = "X"}),
      Fails(R"({"game-id":")" + mib + R"(\x"})",
            "unexpected character 'x' after a backslash in a string"),
      Fails("{\"game\":\"" + mib + "\x1F\"}", "unexpected byte 0x1F inside a string"),
      Fails(R"({"game-id":"\u00G0"})", "unexpected character 'G' in a \\u escape of a string"),
      FailsAtFinish(R"({"game-id":")" + mib, "unexpected EOF"),
      // A cell longer than the cap is kept as kLongCell, measured in decoded bytes; one that
      // would break the cap only with the other texts fails once it ends. A cell replaced by a
      // later value no longer counts, however long it was.
      Decodes(R"({"board":{"0-0":")" + mib + R"(a"}})",
              {.Board = {.Cell00 = std::string(kLongCell)}}),
      Decodes(R"({"board":{"0-0":")" + mib + mib + R"(","0-0":"X"},"you":"X"})",
              {.Board = {.Cell00 = "X"}, .You = "X"}),
      Decodes(R"({"board":{"2-2":")" + mib + R"(a"},"board":{"2-2":")" + mib + R"("}})",
              {.Board = {.Cell22 = mib}}),
      Decodes(R"({"action":")" + half + R"(","board":{"1-2":")" + mib + R"(a"}})",
              {.Action = half, .Board = {.Cell12 = std::string(kLongCell)}}),
      Fails(R"({"action":")" + half + R"(","board":{"1-2":")" + mib + R"("}})", kTextsError),
      Fails(R"({"action":")" + mib + R"(","board":{"1-2":")" + mib + R"(a"}})", kTextsError),
      Decodes(R"({"board":{"0-1":")" + std::string(kMaxQuestionTexts / 3, '\xFF') + R"(a"}})",
              {.Board = {.Cell01 = replacements(kMaxQuestionTexts / 3) + "a"}}),
      Decodes(R"({"board":{"0-1":")" + std::string(kMaxQuestionTexts / 3, '\xFF') + R"(ab"}})",
              {.Board = {.Cell01 = std::string(kLongCell)}}),
      Fails(R"({"action":")" + half + R"(","board":{"0-1":")" + slashes(kMaxQuestionTexts / 2 + 1) +
                R"("}})",
            kTextsError),
      Decodes(R"({"board":{"0-1":")" + slashes(kMaxQuestionTexts) + R"("}})",
              {.Board = {.Cell01 = std::string(kMaxQuestionTexts, '/')}}),
      Decodes(R"({"board":{"0-1":")" + slashes(kMaxQuestionTexts + 1) + R"("}})",
              {.Board = {.Cell01 = std::string(kLongCell)}}),
      Fails(R"({"board":{"0-1":")" + mib + R"(a\q"}})",
            "unexpected character 'q' after a backslash in a string"),
      FailsAtFinish(R"({"board":{"0-1":")" + mib + R"(a)", "unexpected EOF"),

      // Nesting is capped, the question and its board counting as levels.
      Decodes(R"({"x":)" + nested(kMaxNesting - 1) + R"(,"action":"init"})", {.Action = "init"}),
      Fails(R"({"x":)" + nested(kMaxNesting) + "}", kNestingError),
      Decodes(R"({"board":{"x":)" + nested(kMaxNesting - 2) + R"(,"1-1":"X"}})",
              {.Board = {.Cell11 = "X"}}),
      Fails(R"({"board":{"x":)" + nested(kMaxNesting - 1) + "}}", kNestingError),
      Fails(nested(kMaxNesting), notAnObject("an array")),
      Fails(R"({"x":)" + nested(kMaxNesting - 1, 100) + "}",
            "unexpected character '}' after an array element"),
      Fails(R"({"x":)" + nested(kMaxNesting - 1, 9002) + "}",
            "unexpected character ']' after an object member"),
      // The levels on either side of 1,024, where the decoder's own room for them ends.
      Fails(R"({"x":)" + nested(kMaxNesting - 1, kMaxNesting - 1 - 1023) + "}",
            "unexpected character '}' after an array element"),
      Fails(R"({"x":)" + nested(kMaxNesting - 1, kMaxNesting - 1 - 1024) + "}",
            "unexpected character ']' after an object member"),
      Fails(std::string(kMaxNesting + 1, '['), kNestingError),
      Fails(std::string(1'000'000, '['), kNestingError),
  };
}
#pragma GCC diagnostic pop

// Renders any bytes as one printable, quoted line for traces and failure messages. Some bodies run
// to megabytes, so it stops after 60 input bytes and states the full length instead.
std::string shown(std::string_view s) {
  constexpr std::size_t kShown = 60;
  std::string out = "\"";
  for (const char ch : s.substr(0, kShown)) {
    // Where char is signed, a byte such as 0xFF would be negative and its shift would index kHex
    // out of bounds; the unsigned value keeps both indices within 0 to 15.
    const auto c = static_cast<unsigned char>(ch);
    // The backslash and the quote are written in hex too, so that a backslash in the output can
    // only begin an escape and a quote can only end the text.
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out += ch;
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // The high half of the byte comes first: 0x1F gives 1 and then f, shown as \x1f.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // The limit applies to the input, so 60 unprintable bytes still give 240 characters. A text of
  // exactly 60 bytes is shown whole, without the length.
  out += s.size() > kShown ? "\"... (" + std::to_string(s.size()) + " bytes)" : "\"";
  return out;
}

// Writes out the fields that same() compares, so that a failed comparison shows where two messages
// differ. A field added to one of the two functions belongs in the other as well.
std::string describe(const QuestionMessage& m) {
  const Plate& b = m.Board;
  std::string out = "{GameID " + shown(m.GameID) + ", Action " + shown(m.Action) + ", Game " +
                    shown(m.Game) + ", Players " + std::to_string(m.Players) + ", Board [";
  // The list holds pointers because a list of strings would copy all nine cells, some of which are
  // a megabyte long. The order is row by row.
  for (const std::string* cell : {&b.Cell00, &b.Cell01, &b.Cell02, &b.Cell10, &b.Cell11, &b.Cell12,
                                  &b.Cell20, &b.Cell21, &b.Cell22}) {
    out += shown(*cell) + " ";
  }
  return out + "], You " + shown(m.You) + ", PlayerIndex " + std::to_string(m.PlayerIndex) + "}";
}

// Compares field by field, so a difference in a field that is not listed here goes unnoticed: a
// new member of QuestionMessage or Plate has to be added by hand.
bool same(const QuestionMessage& a, const QuestionMessage& b) {
  const Plate &x = a.Board, &y = b.Board;
  return a.GameID == b.GameID && a.Action == b.Action && a.Game == b.Game &&
         a.Players == b.Players && a.You == b.You && a.PlayerIndex == b.PlayerIndex &&
         x.Cell00 == y.Cell00 && x.Cell01 == y.Cell01 && x.Cell02 == y.Cell02 &&
         x.Cell10 == y.Cell10 && x.Cell11 == y.Cell11 && x.Cell12 == y.Cell12 &&
         x.Cell20 == y.Cell20 && x.Cell21 == y.Cell21 && x.Cell22 == y.Cell22;
}

// Feeds the body in pieces whose sizes cycle through `sizes` (0 feeds an empty piece), then
// ends it, and checks the outcome against the case.
void check(const Case& c, const std::vector<std::size_t>& sizes, QuestionDecoder::Reading reading) {
  // The cap is the one the table is built around, so rows of exactly kMaxQuestionTexts bytes and
  // of one more fall on either side of it.
  QuestionDecoder decoder(kMaxQuestionTexts, reading);
  // This is the right status for an empty body too: the loop below then does not run, and the row
  // has to be settled by finish().
  Status fed = Status::kNeedMore;
  std::optional<QuestionMessage> atEnd;  // the message when the value ended
  std::size_t pos = 0;
  // Runs until the whole body is fed, even when the decoder has settled earlier, so that later
  // bytes are seen to change nothing. sizes must not be empty and must hold a value above zero, or
  // pos would not advance.
  for (std::size_t i = 0; pos < c.body.size(); ++i) {
    // Capped by what is left, so a size larger than the body means the rest of it. With sizes {7,
    // 1} and a body of 10 bytes the pieces are 7, 1 and 2.
    const std::size_t n = std::min(sizes[i % sizes.size()], c.body.size() - pos);
    const Status now = decoder.feed(std::string_view(c.body).substr(pos, n));
    pos += n;
    // fed is still the status from before this piece. Once it is kDone or kFailed, every later
    // feed has to return the same again, whatever the bytes are.
    if (fed != Status::kNeedMore) {
      ASSERT_EQ(now, fed) << "a finished decode changed";
    } else if (now == Status::kDone) {
      // Keeps the message as it stood at the first kDone, to be compared after the remaining bytes
      // and the calls to finish().
      atEnd = decoder.message();
    }
    fed = now;
  }
  // Checks when the outcome was known, not only what it was: an error found too late fails here,
  // and so does one reported before a body that could still have gone on has ended.
  EXPECT_EQ(fed == Status::kNeedMore, c.endsAtFinish)
      << "status once all was fed: " << static_cast<int>(fed);
  // From here on the outcome must be fixed. A second finish() may not change it, and neither may
  // more input.
  const Status finished = decoder.finish();
  EXPECT_EQ(decoder.status(), finished);
  EXPECT_EQ(decoder.finish(), finished);
  // "{}" is a complete question by itself, so a decoder that started afresh would show: a failed
  // one would return kDone, and a finished one would lose its message, which is compared only
  // after this call.
  EXPECT_EQ(decoder.feed("{}"), finished);
  if (c.want) {
    // An ASSERT returns from check() alone, so the caller goes on with its next cut. Here it skips
    // comparing the message of a decode that failed.
    ASSERT_EQ(finished, Status::kDone) << "error: " << decoder.error();
    EXPECT_TRUE(same(decoder.message(), *c.want))
        << "got  " << describe(decoder.message()) << "\nwant " << describe(*c.want);
    // atEnd is set if the value ended during feeding, which is what a row with a message is
    // expected to do.
    if (atEnd) {
      EXPECT_TRUE(same(decoder.message(), *atEnd)) << "the message changed after kDone";
    }
  } else {
    ASSERT_EQ(finished, Status::kFailed) << "got " << describe(decoder.message());
    // The full text is compared, including which mismatch came first, so the error may not depend
    // on how the body was cut.
    EXPECT_EQ(decoder.error(), c.error);
  }
}

TEST(QuestionDecoderTest, DecodesEveryCaseHoweverTheBodyIsCut) {
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  const std::vector<std::vector<std::size_t>> chunkings = {{kWhole}, {1},    {1, 0}, {2},
                                                           {3},      {7, 1}, {64},   {4096, 5}};
  for (const Case& c : cases()) {
    SCOPED_TRACE("body " + shown(c.body));
    for (const QuestionDecoder::Reading reading :
         {QuestionDecoder::Reading::kWholeMembersInPlace, QuestionDecoder::Reading::kByteAtATime}) {
      SCOPED_TRACE(reading == QuestionDecoder::Reading::kByteAtATime ? "byte at a time"
                                                                     : "whole members in place");
      for (const std::vector<std::size_t>& sizes : chunkings) {
        SCOPED_TRACE("first piece of " + std::to_string(std::min(sizes[0], c.body.size())) +
                     " bytes, of " + std::to_string(sizes.size()) + " sizes");
        check(c, sizes, reading);
      }
      if (c.body.size() > 1000) continue;
      for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        check(c, {cut, kWhole}, reading);
      }
    }
  }
}

// What a decoder made of a body: its status, and then its message or its error.
struct Outcome {
  Status status;
  QuestionMessage message;
  std::string error;
};

// Feeds the body as one piece and ends it. The message and the error are both taken whatever the
// status, so that the caller can also compare what a failed decode leaves behind.
Outcome decodeWhole(std::string_view body, std::size_t maxTexts, QuestionDecoder::Reading reading) {
  QuestionDecoder decoder(maxTexts, reading);
  // The status returned here is not needed: finish() returns the final one, also for a body that
  // was settled during feeding.
  decoder.feed(body);
  const Status status = decoder.finish();
  // Outcome holds its own message and error, since the decoder is gone when the function returns.
  return {status, decoder.message(), decoder.error()};
}

// The question the in-place reading of a body gave, as the decoder would keep it.
QuestionMessage messageOf(const QuestionView& v) {
  QuestionMessage m;
  m.Action = v.Action;
  m.Players = v.Players;
  m.You = v.You;
  m.PlayerIndex = v.PlayerIndex;
  Plate& b = m.Board;
  std::string* cells[] = {&b.Cell00, &b.Cell01, &b.Cell02, &b.Cell10, &b.Cell11,
                          &b.Cell12, &b.Cell20, &b.Cell21, &b.Cell22};
  for (std::size_t i = 0; i < v.Cells.size(); ++i) cells[i]->assign(v.Cells[i]);
  return m;
}

// The decoder's in-place reading alone, from just inside the question's opening brace, with no
// byte-at-a-time reader behind it: the question, when it read all of it.
std::optional<QuestionMessage> readInPlaceOnly(std::string_view body) {
  using State = detail::QuestionState;
  const auto* const first = reinterpret_cast<const State::Byte*>(body.data());
  const auto* const end = first + body.size();
  const auto* const brace = State::skipSpace(first, end);
  if (brace == end || *brace != '{') return std::nullopt;
  State s;
  s.decodedDepth = 1;
  s.mode = State::Mode::kObjectFirst;
  s.members(first, brace + 1, end);
  if (s.mode != State::Mode::kDone) return std::nullopt;
  return s.msg;
}

// Bodies of the common form (`direct`), and bodies just beside it. The in-place reading must
// read each of the first whole, in both its uses (readCommonQuestion and the decoder's), to
// what the byte-at-a-time reader reads, and leave each of the others: a member it refused
// wrongly would otherwise pass unseen, the decoder reading it anyway. And every body must decode
// alike either way, whole and cut short after any byte, under the usual cap on texts and under
// one that short texts reach.
TEST(QuestionDecoderTest, BothReadingsAgreeInAndBesideTheCommonForm) {
  struct Body {
    std::string text;
    bool direct;
  };
  const Body bodies[] = {
      // The common form, white space in every place it may go, keys in any case.
      {R"({"action":"play-turn","board":{"0-0":"X","1-1":"O"},"you":"X"})", true},
      {kTypical, true},
      {R"({"game-id":"7f3c2a9e-1b4d-4e8a-9c6f-2d5e8a1b3c4d","action":"play-turn",)"
       R"("game":"tictactoe","players":2,"board":{"0-0":"X","1-1":"O"},"you":"X",)"
       R"("player-index":0})",
       true},
      {R"({"action":"init"})", true},
      {"{}", true},
      {" \t\r\n{ \"action\" :\r\n\"init\" ,\t\"board\" : { \"0-0\" : \"X\" , \"2-2\"\n:\"O\"\t} ,"
       " \"players\" : -7 ,\"you\":\"O\"\r}\n",
       true},
      {"{ }", true},
      {R"({"Action":"init","YOU":"O","BOARD":{"1-2":"X"},"Board":{"2-0":"O"},"PlAyErS":3,)"
       R"("PLAYER-INDEX":-1,"Game-Id":"g","GAME":"t"})",
       true},
      {R"({"action":"init","action":"play-turn","you":"X","you":"","you":"OO"})", true},
      {R"({"board":{"0-0":"X","1-1":"O"},"board":{"1-1":"X","2-2":"O"},"board":{}})", true},
      {R"({"action":"init","action":null,"players":7,"players":null,"board":{"2-0":"X"},)"
       R"("board":null,"board":{"2-0":null},"you":null,"game":null,"game-id":null})",
       true},
      {R"({"players":0,"player-index":-0,"players":999999999999999999,)"
       R"("player-index":-999999999999999999})",
       true},
      {R"({"x":"s","y":-12,"z":true,"w":false,"v":null,"":0,"actio":"a","actionn":"b",)"
       R"("player-indey":1,"0-0":"X","action":"init"})",
       true},
      {"{\"x\":\"\xC3\xA9\xFF\x80\",\"game-id\":\"\xFF\xC0\x80\",\"game\":\"\xE2\x82\",\"you\":"
       "\"\x7F\"}",
       true},
      {R"({"board":{"3-3":"X","0-0 ":"X","00":"X","x":1,"action":"X","1-1":"O","0-1":""}})", true},
      {R"({"action":"init"}garbage)", true},
      {"{\"action\":\"init\"}\xFF\0\"["s, true},
      {R"({"action":"init"}})", true},
      {R"({"you":" ","board":{"0-0":" ~!#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}"}})", true},
      // Escapes, non-ASCII and control characters, in keys and in values.
      {R"({"action":"in\u0069t"})", false},
      {R"({"\u0061ction":"init"})", false},
      {R"({"x":"\n","action":"init"})", false},
      {R"({"game":"\"","action":"init"})", false},
      {R"({"x":"\\","action":"init"})", false},
      {"{\"you\":\"\xC3\xA9\"}", false},
      {"{\"you\":\"\xFF\"}", false},
      {"{\"board\":{\"0-0\":\"\xE2\x82\xAC\"}}", false},
      {"{\"player\xC5\xBF\":4}", false},
      {"{\"\xE2\x84\xAA\":\"k\"}", false},
      {"{\"action\":\"a\tb\"}", false},
      {"{\"act\tion\":\"init\"}", false},
      {"{\"game\":\"\x1F\"}", false},
      // Integers beyond 18 digits, out of range, with fractions or exponents, malformed.
      {R"({"players":9223372036854775807,"player-index":-9223372036854775808})", false},
      {R"({"players":1234567890123456789})", false},
      {R"({"players":9223372036854775808})", false},
      {R"({"players":-9223372036854775809})", false},
      {R"({"players":2.5})", false},
      {R"({"players":1e2})", false},
      {R"({"players":-0.0})", false},
      {R"({"x":1.5,"action":"init"})", false},
      {R"({"x":1E5,"action":"init"})", false},
      {R"({"players":01})", false},
      {R"({"players":-01})", false},
      {R"({"players":-})", false},
      {R"({"players":+1})", false},
      {R"({"x":-a})", false},
      // Values of another type than their field's.
      {R"({"action":1})", false},
      {R"({"players":"2"})", false},
      {R"({"you":true})", false},
      {R"({"game":false})", false},
      {R"({"board":"x"})", false},
      {R"({"board":[]})", false},
      {R"({"board":7})", false},
      {R"({"board":{"0-0":1}})", false},
      {R"({"board":{"0-0":{}}})", false},
      {R"({"players":"2","action":1})", false},
      // Nesting beyond the question's board.
      {R"({"action":"init","extra":{"deep":[1,2,3]}})", false},
      {R"({"x":[],"action":"init"})", false},
      {R"({"board":{"x":{},"0-0":"X"}})", false},
      {R"({"board":{"board":{"0-0":"X"}}})", false},
      // Malformed objects and literals, and white space JSON does not allow.
      {R"({"action":"init",})", false},
      {R"({"action" "init"})", false},
      {R"({"action":"init" "you":"X"})", false},
      {R"({"action":"init"])", false},
      {R"({,})", false},
      {R"({"action"})", false},
      {R"({"board":{"0-0":"X",}})", false},
      {R"({"x":nul})", false},
      {R"({"x":nullx})", false},
      {R"({"x":tru})", false},
      {R"({"x":True})", false},
      {R"({"x":truex,"action":"init"})", false},
      {"\f{}", false},
      {"\xC2\xA0{}", false},
      {"{\"action\":\"init\"\v}", false},
      {"{'action':'init'}", false},
      // Not an object, or nothing at all.
      {"null", false},
      {"[]", false},
      {R"("init")", false},
      {"12", false},
      {"", false},
      {" \t\r\n", false},
  };
  constexpr std::size_t kSmallCap = 4;
  for (const Body& b : bodies) {
    SCOPED_TRACE("body " + shown(b.text));
    const Outcome bytewise =
        decodeWhole(b.text, kMaxQuestionTexts, QuestionDecoder::Reading::kByteAtATime);
    QuestionView view;
    ASSERT_EQ(readCommonQuestion(b.text, kMaxQuestionTexts, view), b.direct);
    const std::optional<QuestionMessage> inPlace = readInPlaceOnly(b.text);
    ASSERT_EQ(inPlace.has_value(), b.direct);
    if (b.direct) {
      ASSERT_EQ(bytewise.status, Status::kDone) << bytewise.error;
      EXPECT_TRUE(same(messageOf(view), bytewise.message))
          << "in place " << describe(messageOf(view)) << "\nbytewise "
          << describe(bytewise.message);
      EXPECT_TRUE(same(*inPlace, bytewise.message))
          << "in place " << describe(*inPlace) << "\nbytewise " << describe(bytewise.message);
    }
    for (const std::size_t cap : {kMaxQuestionTexts, kSmallCap}) {
      for (std::size_t size = 0; size <= b.text.size(); ++size) {
        SCOPED_TRACE("cap " + std::to_string(cap) + ", first " + std::to_string(size) + " bytes");
        const std::string_view body = std::string_view(b.text).substr(0, size);
        const Outcome members =
            decodeWhole(body, cap, QuestionDecoder::Reading::kWholeMembersInPlace);
        const Outcome bytes = decodeWhole(body, cap, QuestionDecoder::Reading::kByteAtATime);
        ASSERT_EQ(members.status, bytes.status) << bytes.error;
        EXPECT_TRUE(same(members.message, bytes.message))
            << "in place " << describe(members.message) << "\nbytewise " << describe(bytes.message);
        EXPECT_EQ(members.error, bytes.error);
      }
    }
  }
}

// Decoding allocates nothing of its own: short texts stay within their strings, and nothing
// skipped or only checked is kept, however long. Nesting deeper than 1,024 levels takes one
// block, once, however deep and however often.
TEST(QuestionDecoderTest, AllocatesNothingForShortTextsOrSkippedValues) {
  // The key begins like a known one and then runs on for 1048576 bytes, so it can be told from
  // "action" only by what follows. It is longer than the texts cap, yet as a skipped key it may be
  // neither stored nor counted.
  const std::string longKey = "action" + std::string(1 << 20, 'n');
  // Holds each kind of long content that is not kept: a key, a skipped value of 16 MiB and a
  // "game-id" of 4 MiB. nested(1023) inside the question makes 1,024 levels, the most that need no
  // block.
  const std::string skipped = R"({")" + longKey + R"(":")" + std::string(16 << 20, 's') +
                              R"(","x":)" + nested(1023) + R"(,"game-id":")" +
                              std::string(4 << 20, 'g') + R"(","you":"X"})";
  // Two values, each reaching 10000 levels together with the question itself. The second has to
  // reuse the block taken for the first, so one allocation is expected and not two.
  const std::string deep = R"({"x":)" + nested(kMaxNesting - 1) + R"(,"y":)" +
                           nested(kMaxNesting - 1) + R"(,"you":"X"})";
  // The decoded texts are short although their escapes are not: "you" comes to 2 + 4 + 1 + 2 = 9
  // bytes and "Action" to the three bytes of U+FFFD. Any allocation would thus come from the
  // decoding itself.
  const std::string escaped = "{\"you\":\"\\u00e9\\ud83d\\ude00\\n\xC3\xA9\",\"Action\":\"\xFF\"}";
  struct Run {
    const std::string* body;
    std::size_t piece;
    std::size_t allocations;
  };
  // The same body is fed whole and byte by byte, as state carried across pieces must not cost a
  // buffer either. The body is held by pointer, which spares copying some twenty megabytes.
  const Run runs[] = {{&kTypical, kTypical.size(), 0},
                      {&kTypical, 1, 0},
                      {&escaped, 1, 0},
                      {&skipped, 65536, 0},
                      {&deep, 1, 1},
                      {&deep, 65536, 1}};
  for (const Run& run : runs) {
    SCOPED_TRACE(shown(*run.body) + " in pieces of " + std::to_string(run.piece));
    // The decoder and the trace text are made before the first reading of the counter, so what
    // they allocate stays out of the difference.
    QuestionDecoder decoder;
    const std::size_t before = allocations.load();
    // Nothing but feed() may allocate between the two readings: views are cut without copying, and
    // the status is checked only after the loop.
    for (std::size_t pos = 0; pos < run.body->size(); pos += run.piece) {
      // substr() shortens the last piece to what is left, so the body's length need not be a
      // multiple of the piece.
      decoder.feed(std::string_view(*run.body).substr(pos, run.piece));
    }
    // There is no finish() here, as the closing brace settles the body. If this check fails,
    // building its report allocates, so the count below means something only when it passes.
    EXPECT_EQ(decoder.status(), Status::kDone) << decoder.error();
    EXPECT_EQ(allocations.load() - before, run.allocations);
  }
}

// Both readings find the end of a run of plain bytes the same way, sixteen or eight bytes at a
// time, so only a check against the byte-by-byte rule can catch a wrong step: each byte that
// ends a run, and the plain bytes at the edges of the ranges, at every place in the buffer and
// from every start. The reading of whole members may look at the bytes before the start (from
// the piece's first) to take the last sixteen at once: a byte there that would end a run counts
// for nothing.
TEST(QuestionDecoderTest, FindsTheEndOfAPlainRunAtEveryOffset) {
  using State = detail::QuestionState;
  using Byte = State::Byte;
  // Besides the quote and the backslash, these are neighbours at the edges of ranges, such as 0x1f
  // with 0x20 and 0x7f with 0x80, where a comparison of signed bytes or one that is off by one
  // would show.
  const Byte probes[] = {0x00, 0x1f, 0x20, '"', '\\', 0x7f, 0x80, 0xc3, 0xff};
  // Room for two steps of sixteen and one of eight. As the start moves from 0 to 39, the length
  // left goes from 40 down to 1, so every remainder after the wide steps occurs.
  constexpr std::size_t kSize = 40;
  for (const Byte probe : probes) {
    for (std::size_t start = 0; start < kSize; ++start) {
      for (std::size_t at = 0; at < kSize; ++at) {
        Byte buffer[kSize];
        std::fill(std::begin(buffer), std::end(buffer), Byte{'a'});
        // With at below start the probe lies before the run. Nothing then ends the run, and the
        // expected offset is 40, the end of the buffer.
        buffer[at] = probe;
        const Byte* const begin = buffer + start;
        const Byte* const end = buffer + kSize;
        // The rule in its plainest form, driven by the same table that defines which bytes are
        // plain. It tests the end before it reads, so it stays within the buffer.
        const auto bytewise = [&](const std::array<bool, 256>& plain) {
          const Byte* p = begin;
          while (p < end && plain[*p]) ++p;
          // Offsets from the start of the buffer are compared rather than pointers, so a failure
          // shows a position that can be set beside the one in the trace.
          return p - buffer;
        };
        // The probe is printed in decimal, so 0x1f appears as 31.
        SCOPED_TRACE("byte " + std::to_string(probe) + " at " + std::to_string(at) + " from " +
                     std::to_string(start));
        // The template argument and the table go together: false follows kPlain and true follows
        // kSkippable.
        EXPECT_EQ(State::plainRun<false>(begin, end) - buffer, bytewise(State::kPlain));
        EXPECT_EQ(State::plainRun<true>(begin, end) - buffer, bytewise(State::kSkippable));
        // The first argument says how far back the scanner may look. From start 30 only 10 bytes
        // are left, so the last sixteen begin at 24; a probe at 25 is then among the bytes looked
        // at, but must not end the run.
        EXPECT_EQ(State::plainRun<false>(buffer, begin, end) - buffer, bytewise(State::kPlain));
        EXPECT_EQ(State::plainRun<true>(buffer, begin, end) - buffer, bytewise(State::kSkippable));
      }
    }
  }
}

}  // namespace
}  // namespace bot
