/*
 * Checks the usage text byte for byte, then runs parseFlags over tables of argument lists. Every
 * table feeds the same parameterized test, and each row becomes a test of its own named by its
 * title. The tables split the parser's outcomes: values accepted, places where parsing stops,
 * help, and errors. Expected failure messages are built with usageText, so its exact wording is
 * pinned only by the first test.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

TEST(UsageText, IsByteExact) {
  EXPECT_EQ(usageText("./tictactoe-bot"),
            "Usage of ./tictactoe-bot:\n"
            "  -listen-addr string\n"
            "    \tserver listen address (default \":5000\")\n");
  // The program is printed as given, with its directories.
  EXPECT_EQ(usageText("/usr/local/bin/bot"),
            "Usage of /usr/local/bin/bot:\n"
            "  -listen-addr string\n"
            "    \tserver listen address (default \":5000\")\n");
}

constexpr std::string_view kProgram = "bot";

// One row: the arguments and what parsing them must give. On failure listenAddr is not compared,
// so those rows leave it empty.
struct FlagsCase {
  // Also the test's name through caseName, so it must be letters and digits and unique within its
  // table.
  const char* title;
  std::vector<std::string_view> args;
  int exitCode;                 // -1: parsing succeeded
  std::string_view errorLine;   // before the usage text; empty for help
  std::string_view listenAddr;  // checked when parsing succeeded
};

// Names a case by its title in test listings, instead of a dump of its bytes.
void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.title; }

class ParseFlagsTest : public testing::TestWithParam<FlagsCase> {};

TEST_P(ParseFlagsTest, Parses) {
  const FlagsCase& c = GetParam();
  const Flags flags = parseFlags(kProgram, c.args);
  EXPECT_EQ(flags.exitCode, c.exitCode);
  if (c.exitCode == -1) {
    EXPECT_EQ(flags.message, "");
    EXPECT_EQ(flags.listenAddr, c.listenAddr);
  } else {
    // An empty errorLine adds no line end, so help must start directly with the usage text.
    const std::string line = c.errorLine.empty() ? "" : std::string(c.errorLine) + "\n";
    EXPECT_EQ(flags.message, line + usageText(kProgram));
  }
}

std::string caseName(const testing::TestParamInfo<FlagsCase>& param) { return param.param.title; }

// In NextArgumentMayBeDoubleDash the "--" is consumed as the value, so it does not stop parsing,
// and the option after it sets ":2". ValueKeepsLaterEquals holds the split to the first '='.
const FlagsCase kValues[] = {
    {"NoArguments", {}, -1, "", ":5000"},
    {"OneDashEquals", {"-listen-addr=127.0.0.1:8080"}, -1, "", "127.0.0.1:8080"},
    {"TwoDashesEquals", {"--listen-addr=[::1]:80"}, -1, "", "[::1]:80"},
    {"OneDashNextArgument", {"-listen-addr", "h:1"}, -1, "", "h:1"},
    {"TwoDashesNextArgument", {"--listen-addr", "127.0.0.1:8080"}, -1, "", "127.0.0.1:8080"},
    {"EmptyAfterEquals", {"-listen-addr="}, -1, "", ""},
    {"EmptyNextArgument", {"-listen-addr", ""}, -1, "", ""},
    {"ValueKeepsLaterEquals", {"-listen-addr=a=b"}, -1, "", "a=b"},
    {"NextArgumentMayBeginWithDash", {"-listen-addr", "-x"}, -1, "", "-x"},
    {"NextArgumentMayBeHelp", {"--listen-addr", "-h"}, -1, "", "-h"},
    {"NextArgumentMayBeDoubleDash", {"-listen-addr", "--", "-listen-addr=:2"}, -1, "", ":2"},
    {"LastWins", {"-listen-addr=:1", "--listen-addr", ":2", "-listen-addr=:3"}, -1, "", ":3"},
};
INSTANTIATE_TEST_SUITE_P(Values, ParseFlagsTest, testing::ValuesIn(kValues), caseName);

// Arguments placed after the stop would change the result if they were read: "-x" would be an
// error and "-listen-addr=:2" another address. So exit code -1 with the earlier address shows that
// they were left alone.
const FlagsCase kStops[] = {
    {"AtNonOption", {"serve", "-x"}, -1, "", ":5000"},
    {"AtOneByteArgument", {"x", "-x"}, -1, "", ":5000"},
    {"AtEmptyArgument", {"", "-x"}, -1, "", ":5000"},
    {"AtLoneDash", {"-listen-addr=:1", "-", "-listen-addr=:2", "-x"}, -1, "", ":1"},
    {"AfterDoubleDash", {"-listen-addr=:1", "--", "-listen-addr=:2", "-x"}, -1, "", ":1"},
    {"AfterValueThenNonOption", {"-listen-addr", ":1", "serve", "-listen-addr=:2"}, -1, "", ":1"},
};
INSTANTIATE_TEST_SUITE_P(Stops, ParseFlagsTest, testing::ValuesIn(kStops), caseName);

// AfterValidOption puts an undefined "-x" after "-h": help returns at once, so that error is not
// reached.
const FlagsCase kHelp[] = {
    {"OneDashH", {"-h"}, 2, "", ""},
    {"TwoDashesH", {"--h"}, 2, "", ""},
    {"OneDashHelp", {"-help"}, 2, "", ""},
    {"TwoDashesHelp", {"--help"}, 2, "", ""},
    {"HWithValue", {"-h=1"}, 2, "", ""},
    {"HelpWithEmptyValue", {"--help="}, 2, "", ""},
    {"AfterValidOption", {"-listen-addr=:1", "-h", "-x"}, 2, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Help, ParseFlagsTest, testing::ValuesIn(kHelp), caseName);

// Error lines name the option with one dash and without its value, however it was typed: "--x=1"
// is reported as "-x". Syntax errors quote the whole argument instead, as in "---x".
// FirstErrorWins is the reverse of help coming first: "-x" returns before "-h" is read.
const FlagsCase kErrors[] = {
    {"Undefined", {"-x"}, 2, "flag provided but not defined: -x", ""},
    {"UndefinedNameWithoutValue", {"--x=1"}, 2, "flag provided but not defined: -x", ""},
    {"UndefinedIsCaseSensitive",
     {"-Listen-addr=:1"},
     2,
     "flag provided but not defined: -Listen-addr",
     ""},
    {"UndefinedPrefixOfHelp", {"-he"}, 2, "flag provided but not defined: -he", ""},
    {"UndefinedAfterValidOption",
     {"-listen-addr=:1", "-x"},
     2,
     "flag provided but not defined: -x",
     ""},
    {"FirstErrorWins", {"-x", "-h"}, 2, "flag provided but not defined: -x", ""},
    {"ThreeDashes", {"---x"}, 2, "bad flag syntax: ---x", ""},
    {"ThreeDashesAlone", {"---"}, 2, "bad flag syntax: ---", ""},
    {"NameBeginsWithEquals", {"-=x"}, 2, "bad flag syntax: -=x", ""},
    {"TwoDashesThenEquals", {"--=", "-h"}, 2, "bad flag syntax: --=", ""},
    {"MissingValue", {"-listen-addr"}, 2, "flag needs an argument: -listen-addr", ""},
    {"MissingValueAfterTwoDashes",
     {"-listen-addr=:1", "--listen-addr"},
     2,
     "flag needs an argument: -listen-addr",
     ""},
};
INSTANTIATE_TEST_SUITE_P(Errors, ParseFlagsTest, testing::ValuesIn(kErrors), caseName);

}  // namespace
}  // namespace base
