// Command-line matching and reading.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Log.h"
#include "Parameters.h"
#include "SimpleOpt.h"
#include "test_support.h"

namespace {

// One word as the matcher returned it.
struct Seen {
  int error;
  std::string text;  // the row's text, or the word for an unknown word
  const char* arg;   // nullptr for none
};

// Runs the matcher over every word of args after the program name and records one Seen for each
// call to Next, in order. Words that are not options produce no entry, so six words can yield two
// entries. The parser may reorder the words inside args, which is why args is taken by reference.
// Each non-null arg is a strdup copy, and the caller must free it.
std::vector<Seen> Match(Argv& args, const SOption* table = g_rgOptions)
{
  std::vector<Seen> seen;
  // With flags 0, the cases below show how words are matched: case matters, a prefix of a row
  // matches it, clumped letters and attached arguments are refused, and an argument comes either
  // after '=' or as the next word.
  CSimpleOptA parser(args.argc(), args.argv(), table, 0);
  // Next keeps returning true for refused words as well, so each error becomes its own entry with
  // its own LastError.
  while (parser.Next())
    seen.push_back({parser.LastError(), parser.OptionText() ? parser.OptionText() : "",
                    parser.OptionArg() ? strdup(parser.OptionArg()) : nullptr});
  return seen;
}

// One row of the table. The row's name becomes the test name through the lambda passed to
// INSTANTIATE_TEST_SUITE_P.
struct MatchCase {
  const char* name;
  std::vector<std::string> words;  // after the program name
  // One entry for each call to Next, compared position by position.
  std::vector<Seen> expected;
  // Holds the whole argv after matching, program name included. The matcher moves non-options
  // behind the options and cuts a word at its '='. For example, "-d=A1" leaves "-d" in argv.
  std::vector<std::string> wordsAfter;  // empty: not checked
};

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

// Prepends "prog" because argv[0] is never matched. With argc 1 the matcher yields nothing.
TEST_P(MatchTest, MatchesWords)
{
  const MatchCase& c = GetParam();
  std::vector<std::string> words = {"prog"};
  words.insert(words.end(), c.words.begin(), c.words.end());
  // Argv owns the words. Its words() shows what the parser rewrote in place.
  Argv args(words);
  std::vector<Seen> seen = Match(args);
  // An assert rather than an expect, so the loop never indexes past the shorter vector.
  ASSERT_EQ(c.expected.size(), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    // Failure messages name the entry index, since several entries share one row.
    SCOPED_TRACE(i);
    EXPECT_EQ(c.expected[i].error, seen[i].error);
    EXPECT_EQ(c.expected[i].text, seen[i].text);
    // Three branches: a missing argument gets a message naming the expected text instead of a
    // comparison against null.
    if (c.expected[i].arg == nullptr) {
      EXPECT_EQ(nullptr, seen[i].arg);
    } else if (seen[i].arg == nullptr) {
      ADD_FAILURE() << "no argument, expected " << c.expected[i].arg;
    } else {
      EXPECT_STREQ(c.expected[i].arg, seen[i].arg);
    }
    // Frees the strdup copy made in Match. free on nullptr does nothing, so every entry can be
    // passed.
    free(const_cast<char*>(seen[i].arg));
  }
  // For example, "a -D b -d A1 c" leaves "prog -D -d A1 a b c": the options come first and the
  // non-options follow in their original order.
  if (!c.wordsAfter.empty()) {
    EXPECT_EQ(c.wordsAfter, args.words());
  }
}

// Reads as "no argument" in the rows below.
const char* const kNone = nullptr;

// Rows worth tracing: "-O" and "-OVER" both match "-OVERRIDE" as prefixes, while "-o" is a row of
// its own. "-OVERRIDEX" is longer than the row and is refused. "--" is an unknown option, not an
// end marker. In "-b -1" a hyphen word is not taken as the argument, giving SO_ARG_MISSING
// followed by an unknown "-1". In "-D x -d" the skipped "x" is not -d's argument either.
INSTANTIATE_TEST_SUITE_P(
    Options, MatchTest,
    ::testing::Values(
        MatchCase{"ArgumentInNextWord", {"-d", "A1"}, {{SO_SUCCESS, "-d", "A1"}}, {"prog", "-d", "A1"}},
        MatchCase{"ArgumentAfterEquals", {"-d=A1"}, {{SO_SUCCESS, "-d", "A1"}}, {"prog", "-d"}},
        MatchCase{"AttachedArgumentIsNoOption", {"-dA1"}, {{SO_OPT_INVALID, "-dA1", kNone}}, {}},
        MatchCase{"EmptyArgumentAfterEquals", {"-X="}, {{SO_SUCCESS, "-X", ""}}, {}},
        MatchCase{"AbbreviationOfLongRow", {"-OVER"}, {{SO_SUCCESS, "-OVERRIDE", kNone}}, {}},
        MatchCase{"OneLetterAbbreviation", {"-O"}, {{SO_SUCCESS, "-OVERRIDE", kNone}}, {}},
        MatchCase{"CaseDecides", {"-o", "9600"}, {{SO_SUCCESS, "-o", "9600"}}, {}},
        MatchCase{"LongerThanRow", {"-OVERRIDEX"}, {{SO_OPT_INVALID, "-OVERRIDEX", kNone}}, {}},
        MatchCase{"ValueForOptionWithout", {"-OVERRIDE=1"}, {{SO_ARG_INVALID, "-OVERRIDE", kNone}}, {}},
        MatchCase{"ValueForCommand", {"-D=1"}, {{SO_ARG_INVALID, "-D", kNone}}, {}},
        MatchCase{"DoubleHyphenAbbreviation", {"--he"}, {{SO_SUCCESS, "--help", kNone}}, {}},
        MatchCase{"HyphensMustMatch", {"-he"}, {{SO_OPT_INVALID, "-he", kNone}}, {}},
        MatchCase{"DoubleHyphenAloneIsNoEnd", {"--", "-D"}, {{SO_OPT_INVALID, "--", kNone}, {SO_SUCCESS, "-D", kNone}},
                  {}},
        MatchCase{"LoneHyphen", {"-"}, {{SO_OPT_INVALID, "-", kNone}}, {}},
        MatchCase{"NoClumping", {"-DU"}, {{SO_OPT_INVALID, "-DU", kNone}}, {}},
        MatchCase{"UnknownWithEqualsKeepsIt", {"-q=1"}, {{SO_OPT_INVALID, "-q=1", kNone}}, {"prog", "-q=1"}},
        MatchCase{"HyphenWordIsNoArgument",
                  {"-b", "-1"},
                  {{SO_ARG_MISSING, "-b", kNone}, {SO_OPT_INVALID, "-1", kNone}},
                  {}},
        MatchCase{"MissingLastArgument", {"-d"}, {{SO_ARG_MISSING, "-d", kNone}}, {}},
        MatchCase{"NonOptionsMoveBehindInOrder",
                  {"a", "-D", "b", "-d", "A1", "c"},
                  {{SO_SUCCESS, "-D", kNone}, {SO_SUCCESS, "-d", "A1"}},
                  {"prog", "-D", "-d", "A1", "a", "b", "c"}},
        MatchCase{"SkippedWordIsNoArgument",
                  {"-D", "x", "-d"},
                  {{SO_SUCCESS, "-D", kNone}, {SO_ARG_MISSING, "-d", kNone}},
                  {"prog", "-D", "-d", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A word that is a prefix of two rows matches neither. One more letter that fits only one row
// settles it.
TEST(MatchTest, AbbreviationOfTwoRowsIsAmbiguous)
{
  // The table ends at SO_END_OF_OPTIONS. Rows 1 and 2 share the prefix "--al", and row 3 takes an
  // argument.
  static const SOption table[] = {
      {1, "--alpha", SO_ARG_NONE}, {2, "--alps", SO_ARG_NONE}, {3, "-a", SO_ARG_REQUIRED}, SO_END_OF_OPTIONS};
  // "-al" is not a prefix of "-a" and is not split into "-a" with an attached "l", so it is
  // refused as invalid.
  struct {
    const char* word;
    int error;
    const char* text;
  } cases[] = {
      {"--al", SO_OPT_MULTIPLE, "--al"},
      {"--alph", SO_SUCCESS, "--alpha"},
      {"--alps", SO_SUCCESS, "--alps"},
      {"-al", SO_OPT_INVALID, "-al"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Argv args{"prog", c.word};
    std::vector<Seen> seen = Match(args, table);
    // Each case is one word, so exactly one entry is expected.
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(c.error, seen[0].error);
    EXPECT_EQ(c.text, seen[0].text);
  }
}

// Covers both the program name alone and an empty argv.
TEST(MatchTest, ArgcOfZeroOrOneYieldsNothing)
{
  Argv one{"prog"};
  EXPECT_TRUE(Match(one).empty());
  // argc 0 still needs a valid argv array, and argv[argc] is null by convention.
  char* none[] = {nullptr};
  CSimpleOptA parser(0, none, g_rgOptions, 0);
  EXPECT_FALSE(parser.Next());
}

// The hex reader takes digits of either case with no prefix. An empty string returns 0 and leaves
// end at the start. Any other character, including a space or '-', returns 0 and leaves end
// untouched. Beyond eight digits only the low 32 bits remain: "1A2B3C4D5" gives 0xA2B3C4D5.
TEST(DigitsTest, HexAndDecimal)
{
  struct {
    const char* text;
    // The value _get_hex_arg is expected to return.
    uint32_t hex;
    // _get_int_arg reads decimal only, so any letter gives 0. "4294967296" wraps to 0.
    uint32_t dec;
    int consumed;  // -1: end pointer untouched
  } cases[] = {
      {"A1", 0xA1, 0, 2},
      {"a1", 0xA1, 0, 2},
      {"10", 0x10, 10, 2},
      {"", 0, 0, 0},
      {"12G4", 0, 0, -1},
      {" 12", 0, 0, -1},
      {"-1", 0, 0, -1},
      {"1A2B3C4D5", 0xA2B3C4D5, 0, 9},
      {"123456789ABCDEF0123", 0xCDEF0123, 0, 19},
      {"4294967296", 0x94967296, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as null so that an end pointer left untouched can be told apart from one that was
    // set.
    char* end = nullptr;
    EXPECT_EQ(c.hex, _get_hex_arg(c.text, &end));
    if (c.consumed >= 0) {
      EXPECT_EQ(c.text + c.consumed, end);
    } else {
      EXPECT_EQ(nullptr, end);
    }
    // With a null end pointer the hex reader returns 0 even for valid digits such as "A1".
    EXPECT_EQ(0u, _get_hex_arg(c.text, nullptr));
    // Only the returned value is checked. Where decEnd ends up is not compared.
    char* decEnd = nullptr;
    EXPECT_EQ(c.dec, _get_int_arg(c.text, &decEnd));
  }
  struct {
    const char* text;
    uint32_t value;
  } decimal[] = {{"115200", 115200}, {"0xA1", 0}, {"abc", 0}, {"4294967297", 1}, {"99999999999999999999", 1661992959u}};
  for (const auto& c : decimal) {
    SCOPED_TRACE(c.text);
    char* end = nullptr;
    EXPECT_EQ(c.value, _get_int_arg(c.text, &end));
  }
}

// Reading the command line into Parameters.
struct ParamCase {
  const char* name;
  std::vector<std::string> words;  // after the program name
  // The return value of _get_params, which is 0 or 1 in these rows.
  int result;
  // The error messages the display received, in the order they were shown.
  std::vector<std::string> errors;
  // Optional. A null check is skipped.
  std::function<void(const Parameters&)> check;
  // The expected Log::package_bitmask after reading, which stays 0 unless -X is accepted.
  uint32_t logMask = 0;
};

// -X turns on bits in a global bitmask. Clearing every package before and after each row keeps one
// row's -X from reaching the next.
class ParamsTest : public ::testing::TestWithParam<ParamCase> {
protected:
  void SetUp() override { Log::DeactivatePackage(0xFFFFFFFFu); }
  void TearDown() override { Log::DeactivatePackage(0xFFFFFFFFu); }
};

TEST_P(ParamsTest, Reads)
{
  const ParamCase& c = GetParam();
  // Given as a full path, so that the check on appName shows only the last path component is kept.
  std::vector<std::string> words = {"/usr/local/bin/updater"};
  words.insert(words.end(), c.words.begin(), c.words.end());
  Argv args(words);
  RecordingDisplay display;
  Parameters params;
  EXPECT_EQ(c.result, _get_params(display, args.argc(), args.argv(), params));
  EXPECT_EQ(c.errors, display.errors());
  // No row produces an information message, whether it is accepted or refused.
  EXPECT_TRUE(display.infos().empty());
  // Each accepted -X ORs its value into the bitmask. A refused -X adds nothing.
  EXPECT_EQ(c.logMask, Log::package_bitmask);
  EXPECT_EQ("updater", params.appName);
  if (c.check) {
    c.check(params);
  }
}

// Builds a check for the device serial number alone.
auto Serial(uint32_t v)
{
  return [v](const Parameters& p) { EXPECT_EQ(v, p.serialNumber); };
}

// Builds a check for the whole command bitmask, so an unexpected extra bit also fails.
auto Commands(uint32_t bits)
{
  return [bits](const Parameters& p) { EXPECT_EQ(bits, p.commands.Get()); };
}

// Shared empty list for the rows that expect no error messages.
const std::vector<std::string> kNoErrors;

// Serial rows: a "0x" or "0X" prefix is dropped, and digits of either case are accepted. More than
// eight significant digits are refused, but leading zeros do not count, so "0000000040F5849A"
// passes. Zero, a prefix with nothing after it (reported as []), and non-hex text are refused and
// leave the serial at 0. Build rows: only a whole decimal up to 4294967295 is kept, as text. "0"
// is kept as "0", not treated as empty.
INSTANTIATE_TEST_SUITE_P(
    Options, ParamsTest,
    ::testing::Values(
        ParamCase{"Defaults", {}, 0, kNoErrors,
                  [](const Parameters& p) {
                    // With no words nothing is set and the result is 0.
                    EXPECT_EQ(0u, p.commands.Get());
                    EXPECT_EQ(0u, p.serialNumber);
                    EXPECT_EQ(0u, p.routerSerialNumber);
                    // The default equals the value that "-t USB" gives.
                    EXPECT_EQ(1u, p.transport);
                    // Becomes true whenever -t appears, even when its value is refused.
                    EXPECT_FALSE(p.transportGiven);
                    // Stays in effect when a given -o is refused.
                    EXPECT_EQ(115200u, p.baudRate);
                    EXPECT_EQ("", p.build);
                    EXPECT_EQ(JV_UPDATE_SERVER_URL, p.serverUrl);
                    EXPECT_EQ("a+", p.logMode);
                    EXPECT_EQ("Updater.log", p.logFile);
                    // On by default. Only "-m 0" turns it off.
                    EXPECT_TRUE(p.ueiBytes);
                    EXPECT_FALSE(p.override);
                    EXPECT_FALSE(p.help);
                    // Set only by an accepted -X. A -X that follows -h is never read.
                    EXPECT_FALSE(p.logMaskGiven);
                  }},
        ParamCase{"SerialWithLowerPrefix", {"-d", "0xA1"}, 0, kNoErrors, Serial(0xA1)},
        ParamCase{"SerialWithUpperPrefix", {"-d", "0XA1"}, 0, kNoErrors, Serial(0xA1)},
        ParamCase{"SerialLowerCase", {"-d", "a1"}, 0, kNoErrors, Serial(0xA1)},
        ParamCase{"SerialAfterEquals", {"-d=A1"}, 0, kNoErrors, Serial(0xA1)},
        ParamCase{"SerialAttachedIsRefused", {"-dA1"}, 1, {"Unknown option: [-dA1]"}, Serial(0)},
        // Cut to 32 bits a mistyped serial number names another module.
        ParamCase{"SerialNineDigitsRefused", {"-d", "123456789"}, 1,
                  {"Invalid serial number obtained from argument [123456789]: more than eight hexadecimal digits"},
                  Serial(0)},
        ParamCase{"SerialNineDigitsAfterPrefixRefused", {"-d", "0x1A2B3C4D5"}, 1,
                  {"Invalid serial number obtained from argument [1A2B3C4D5]: more than eight hexadecimal digits"},
                  Serial(0)},
        ParamCase{"SerialEightDigits", {"-d", "FFFFFFFF"}, 0, kNoErrors, Serial(0xFFFFFFFF)},
        ParamCase{"SerialLeadingZerosBeyondEight", {"-d", "0000000040F5849A"}, 0, kNoErrors, Serial(0x40F5849A)},
        ParamCase{"RouterSerialNineDigitsRefused", {"-r", "1D272031D"}, 1,
                  {"Invalid router serial number obtained from argument [1D272031D]: more than eight hexadecimal digits"},
                  [](const Parameters& p) { EXPECT_EQ(0u, p.routerSerialNumber); }},
        ParamCase{"SerialPrefixOnly", {"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
        ParamCase{"SerialZero", {"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}, nullptr},
        ParamCase{"SerialNotHex", {"-d", "12G4"}, 1, {"Invalid serial number obtained from argument [12G4]"}, nullptr},
        ParamCase{"RouterSerial", {"-r", "0xD272031D"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ(0xD272031Du, p.routerSerialNumber); }},
        ParamCase{"RouterSerialRefused", {"-r", "zz"}, 1, {"Invalid router serial number obtained from argument [zz]"}, nullptr},
        // Read as 0 (the latest) or cut to 32 bits, a mistyped build fetches
        // or installs one nobody asked for.
        ParamCase{"BuildNotDigitsRefused", {"-b", "abc"}, 1,
                  {"Invalid build number obtained from argument [abc]: not a whole decimal number"},
                  [](const Parameters& p) { EXPECT_EQ("", p.build); }},
        ParamCase{"BuildTrailingLetterRefused", {"-b", "102x"}, 1,
                  {"Invalid build number obtained from argument [102x]: not a whole decimal number"}, nullptr},
        ParamCase{"BuildEmptyRefused", {"-b="}, 1,
                  {"Invalid build number obtained from argument []: not a whole decimal number"}, nullptr},
        ParamCase{"BuildNegativeAfterEqualsRefused", {"-b=-1"}, 1,
                  {"Invalid build number obtained from argument [-1]: not a whole decimal number"}, nullptr},
        ParamCase{"BuildBeyond32BitsRefused", {"-b", "4294967297"}, 1,
                  {"Invalid build number obtained from argument [4294967297]: larger than 4294967295"},
                  [](const Parameters& p) { EXPECT_EQ("", p.build); }},
        ParamCase{"BuildLargest", {"-b", "4294967295"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ("4294967295", p.build); }},
        ParamCase{"BuildZeroIsLatest", {"-b", "0"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ("0", p.build); }},
        ParamCase{"BuildHyphenWordRefused", {"-b", "-1"}, 1, {"Option [-b] needs a value", "Unknown option: [-1]"},
                  [](const Parameters& p) { EXPECT_EQ("", p.build); }},
        ParamCase{"BuildDecimal", {"-b", "99528558"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ("99528558", p.build); }},
        ParamCase{"OverrideAbbreviated", {"-OVER"}, 0, kNoErrors,
                  [](const Parameters& p) {
                    // Override is a flag, not a command: it sets no command bit.
                    EXPECT_TRUE(p.override);
                    EXPECT_EQ(0u, p.commands.Get());
                  }},
        ParamCase{"OverrideWithValueRefused", {"-OVERRIDE=1"}, 1, {"Option [-OVERRIDE] takes no value"},
                  [](const Parameters& p) { EXPECT_FALSE(p.override); }},
        ParamCase{"LowerOIsBaudRate", {"-o", "9600"}, 0, kNoErrors,
                  [](const Parameters& p) {
                    // Case decides, so "-o" is the baud rate and not an abbreviation of -OVERRIDE.
                    // The rate must be one of the listed values, and the last accepted -o wins:
                    // "-o 2400 -o 230400" leaves 230400.
                    EXPECT_EQ(9600u, p.baudRate);
                    EXPECT_FALSE(p.override);
                  }},
        // Read as 0 a baud rate hangs up the line on a terminal.
        ParamCase{"BaudRateNotDigitsRefused", {"-o", "fast"}, 1,
                  {"Invalid baud rate (-o) obtained from argument [fast]: not a whole decimal number"},
                  [](const Parameters& p) { EXPECT_EQ(115200u, p.baudRate); }},
        ParamCase{"BaudRateWithTailRefused", {"-o", "9600x"}, 1,
                  {"Invalid baud rate (-o) obtained from argument [9600x]: not a whole decimal number"}, nullptr},
        ParamCase{"BaudRateUnlistedRefused", {"-o", "9601"}, 1,
                  {"Invalid baud rate (-o) obtained from argument [9601]: not one of 2400, 4800, 9600, 19200, 38400, "
                   "57600, 115200, 230400"},
                  [](const Parameters& p) { EXPECT_EQ(115200u, p.baudRate); }},
        ParamCase{"BaudRateLowestAndHighest", {"-o", "2400", "-o", "230400"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ(230400u, p.baudRate); }},
        ParamCase{"LongHelpAbbreviated", {"--he"}, 0, kNoErrors,
                  [](const Parameters& p) {
                    // --help sets both the flag and the CMD_HELP bit. Once -h is read, the result
                    // is 0 even after earlier refusals, whose messages stay shown. Words after -h
                    // are not reported, so "-h --update" gives no errors.
                    EXPECT_TRUE(p.help);
                    EXPECT_TRUE(p.commands.IsSet(CMD_HELP));
                  }},
        ParamCase{"ShortHelpWordIsRefused", {"-he", "--"}, 1, {"Unknown option: [-he]", "Unknown option: [--]"},
                  [](const Parameters& p) {
                    // "-he" is not an abbreviation under a single hyphen, and "--" is an unknown
                    // option. Both are reported and neither sets help.
                    EXPECT_FALSE(p.help);
                    // In the following rows an unknown option and a stray word are both refused. A
                    // command read before the stray word keeps its bit. -N and -G may precede one
                    // final command, but two final commands are refused with all their bits still
                    // set. -Y is reported as unhandled while -D is still read.
                    EXPECT_EQ(0u, p.commands.Get());
                  }},
        ParamCase{"HelpAfterRefusalAccepts", {"-d", "12G4", "-h", "-t", "US"}, 0,
                  {"Invalid serial number obtained from argument [12G4]"},
                  [](const Parameters& p) { EXPECT_TRUE(p.help); }},
        ParamCase{"ClumpedCommandsRefused", {"-DU"}, 1, {"Unknown option: [-DU]"}, Commands(0)},
        // A typo or a long option that does not exist runs nothing.
        ParamCase{"UnknownClumpWithSerialRefused", {"-Ud", "40F5849A"}, 1,
                  {"Unknown option: [-Ud]", "Not an option: [40F5849A]"}, Commands(0)},
        ParamCase{"UnknownLongOptionRefused", {"--update", "-d", "40F5849A"}, 1, {"Unknown option: [--update]"},
                  Commands(0)},
        ParamCase{"StrayWordRefused", {"-U", "now", "-d", "40F5849A"}, 1, {"Not an option: [now]"},
                  Commands(CMD_UPDATE)},
        ParamCase{"HelpAfterUnknownWins", {"-Ud", "40F5849A", "-h"}, 0, {"Unknown option: [-Ud]"},
                  [](const Parameters& p) { EXPECT_TRUE(p.help); }},
        ParamCase{"HelpBeforeUnknownWins", {"-h", "--update"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_TRUE(p.help); }},
        // Every command's bit is read, and the run refused: one run ends
        // with one command.
        ParamCase{"EveryCommand", {"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-Z", "x"}, 1,
                  {"Must specify the serial port used for connecting via -s",
                   "Commands -D, -U, -B, -L, -I and -C cannot run together: a run carries out -N and -G, then one of "
                   "-D, -U, -B, -L, -I or -C"},
                  Commands(0x2FF)},
        ParamCase{"TwoFinalCommands", {"-B", "-d", "A1", "-L"}, 1,
                  {"Commands -B and -L cannot run together: a run carries out -N and -G, then one of -D, -U, -B, -L, "
                   "-I or -C"},
                  Commands(CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS)},
        ParamCase{"StepsBeforeOneCommand", {"-N", "-G", "-U", "-d", "A1", "-s", "p"}, 0, kNoErrors,
                  Commands(CMD_FINGERPRINT | CMD_GET_BUILD | CMD_UPDATE)},
        ParamCase{"ZWithoutArgumentIsRefused", {"-Z"}, 1, {"Option [-Z] needs a value"}, Commands(0)},
        ParamCase{"UnhandledCommand", {"-Y", "-D"}, 1, {"Unhandled command: [-Y]"}, Commands(CMD_DISCOVER)},
        ParamCase{"LogMaskHex", {"-X", "0x10000"}, 0, kNoErrors,
                  [](const Parameters& p) {
                    // Hex needs the 0x prefix, and "010" is decimal 10. p.logMask keeps the last
                    // value while the bitmask ORs all of them: "-X 1 -X=0x20" gives 0x20 and 0x21.
                    // Limits are 4294967295 in decimal and 0xFFFFFFFF in hex, with leading zeros
                    // allowed.
                    EXPECT_TRUE(p.logMaskGiven);
                    EXPECT_EQ(0x10000u, p.logMask);
                  },
                  DEBUG_APP},
        ParamCase{"LogMaskLeadingZeroIsDecimal", {"-X", "010"}, 0, kNoErrors, nullptr, 10},
        ParamCase{"LogMasksAccumulate", {"-X", "1", "-X=0x20"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ(0x20u, p.logMask); }, 0x21},
        ParamCase{"LogMaskTrailingCharacters", {"-X", "12abc", "-D"}, 1,
                  {"Invalid log mask (-X) obtained from argument [12abc]: not a whole decimal number"},
                  Commands(CMD_DISCOVER), 0},
        ParamCase{"LogMaskEmptyRefused", {"-X="}, 1,
                  {"Invalid log mask (-X) obtained from argument []: not a whole decimal number"}, nullptr, 0},
        ParamCase{"LogMaskPrefixOnlyRefused", {"-X", "0x"}, 1,
                  {"Invalid log mask (-X) obtained from argument [0x]: not a whole hexadecimal number"}, nullptr, 0},
        ParamCase{"LogMaskBeyond32BitsRefused", {"-X", "4294967296", "-X", "0x1FFFFFFFF"}, 1,
                  {"Invalid log mask (-X) obtained from argument [4294967296]: larger than 4294967295",
                   "Invalid log mask (-X) obtained from argument [0x1FFFFFFFF]: larger than 0xFFFFFFFF"},
                  nullptr, 0},
        ParamCase{"LogMaskLargestHex", {"-X", "0x00000000FFFFFFFF"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ(0xFFFFFFFFu, p.logMask); }, 0xFFFFFFFF},
        ParamCase{"LogMaskBeforeHelpStays", {"-X", "1", "-h"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_TRUE(p.logMaskGiven); }, 1},
        ParamCase{"HelpEndsReadingBeforeLogMask", {"-h", "-X", "1"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_FALSE(p.logMaskGiven); }, 0},
        ParamCase{"TransportTcpip", {"-t", "TCPIP"}, 0, kNoErrors,
                  [](const Parameters& p) {
                    // "TCPIP" and "TCP" both give 2, "USB" gives 1 and "RECOVER" gives 255. Other
                    // text, including a valid prefix with a tail such as "TCPXYZ", is refused.
                    EXPECT_EQ(2u, p.transport);
                    EXPECT_TRUE(p.transportGiven);
                  }},
        ParamCase{"TransportTcp", {"-t", "TCP"}, 0, kNoErrors, [](const Parameters& p) { EXPECT_EQ(2u, p.transport); }},
        ParamCase{"TransportUsb", {"-t", "USB"}, 0, kNoErrors, [](const Parameters& p) { EXPECT_EQ(1u, p.transport); }},
        ParamCase{"TransportRecover", {"-t", "RECOVER"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ(255u, p.transport); }},
        ParamCase{"TransportRefused", {"-t", "US"}, 1,
                  {"Invalid transport type:[US]\nMust be one of the following: USB, TCPIP, RECOVER"},
                  [](const Parameters& p) {
                    // A refused value leaves 0 rather than the default. Reading goes on, so every
                    // refusal on the line is shown.
                    EXPECT_EQ(0u, p.transport);
                    EXPECT_TRUE(p.transportGiven);
                  }},
        ParamCase{"TransportWithTailRefused", {"-t", "TCPXYZ"}, 1,
                  {"Invalid transport type:[TCPXYZ]\nMust be one of the following: USB, TCPIP, RECOVER"},
                  [](const Parameters& p) { EXPECT_EQ(0u, p.transport); }},
        ParamCase{"EveryRefusalIsShown", {"-d", "12G4", "-t", "US"}, 1,
                  {"Invalid serial number obtained from argument [12G4]",
                   "Invalid transport type:[US]\nMust be one of the following: USB, TCPIP, RECOVER"},
                  nullptr},
        // What the usage line promises, "-u <host:port>", reaches the server's /cgi/u.
        ParamCase{"ServerHostPort", {"-u", "127.0.0.1:8080"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ("http://127.0.0.1:8080/cgi/u", p.serverUrl); }},
        ParamCase{"ServerHostOnly", {"-u", "updates.example.com"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ("http://updates.example.com/cgi/u", p.serverUrl); }},
        ParamCase{"ServerIpv6HostPort", {"-u", "[::1]:8080"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ("http://[::1]:8080/cgi/u", p.serverUrl); }},
        ParamCase{"ServerUrlWithoutPath", {"-u", "https://updates.example.com:8443"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ("https://updates.example.com:8443/cgi/u", p.serverUrl); }},
        ParamCase{"ServerUrlWithRootPath", {"-u", "http://127.0.0.1:8080/"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ("http://127.0.0.1:8080/cgi/u", p.serverUrl); }},
        ParamCase{"ServerUrlWithPathAsGiven", {"-u", "http://127.0.0.1:8080/other/u"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ("http://127.0.0.1:8080/other/u", p.serverUrl); }},
        ParamCase{"ServerHostPortWithPathAsGiven", {"-u", "127.0.0.1:8080/other/u"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_EQ("http://127.0.0.1:8080/other/u", p.serverUrl); }},
        ParamCase{"UeiBytesOff", {"-m", "0"}, 0, kNoErrors, [](const Parameters& p) { EXPECT_FALSE(p.ueiBytes); }},
        ParamCase{"UeiBytesTrue", {"-m", "true"}, 0, kNoErrors, [](const Parameters& p) { EXPECT_TRUE(p.ueiBytes); }},
        ParamCase{"UeiBytesOn", {"-m", "0", "-m", "1"}, 0, kNoErrors,
                  [](const Parameters& p) { EXPECT_TRUE(p.ueiBytes); }},
        // Taken as off once, whatever was meant.
        ParamCase{"UeiBytesOutOfRangeRefused", {"-m", "7", "-m", "10", "-m", "yes"}, 1,
                  {"Invalid UEI bytes switch (-m) obtained from argument [7]: neither 0 nor 1",
                   "Invalid UEI bytes switch (-m) obtained from argument [10]: neither 0 nor 1",
                   "Invalid UEI bytes switch (-m) obtained from argument [yes]: not a whole decimal number"},
                  [](const Parameters& p) { EXPECT_TRUE(p.ueiBytes); }},
        // Two answers to which firmware an update installs; a command that
        // reads neither (-G reads -b alone) takes them as they are.
        ParamCase{"UpdateFileAndBuildRefused", {"-U", "-d", "A1", "-f", "a.bird", "-b", "0"}, 1,
                  {"Options -f and -b cannot be used together: -U installs either the BIRD file given with -f or "
                   "the build given with -b"},
                  nullptr},
        ParamCase{"DownloadFileAndBuildAccepted", {"-G", "-d", "A1", "-f", "a.bird", "-b", "5"}, 0, kNoErrors,
                  nullptr},
        ParamCase{"RecoveryWithoutPortRefused", {"-U", "-t", "RECOVER"}, 1,
                  {"Must specify the serial port used for connecting via -s"}, nullptr},
        ParamCase{"TextParameters",
                  {"-i", "/tmp/s", "-f", "a.bird", "-s", "/dev/ttyS0", "-u", "http://h/cgi/u", "-l", "msg", "-k",
                   "f.log", "-e", "-n"},
                  0, kNoErrors,
                  [](const Parameters& p) {
                    // Text options are stored as given. -m accepts 0, 1 or "true"; any other value
                    // is refused and leaves the switch as it was.
                    EXPECT_EQ("/tmp/s", p.storeDirectory);
                    // -f together with -b is refused only for -U. With -G both are accepted.
                    EXPECT_EQ("a.bird", p.birdFile);
                    // Without -s, -U with RECOVER is refused, and so is the row that gives every
                    // command.
                    EXPECT_EQ("/dev/ttyS0", p.serialPort);
                    EXPECT_EQ("http://h/cgi/u", p.serverUrl);
                    EXPECT_EQ("msg", p.historyMessage);
                    EXPECT_EQ("f.log", p.logFile);
                    // -e and -n take no value. Each sets its flag.
                    EXPECT_TRUE(p.echo);
                    EXPECT_TRUE(p.nOption);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading with -X logs the parameters. The log is captured in memory to check the exact text.
TEST(ParamsLog, ParametersAreLoggedUnderAppPackage)
{
  char* text = nullptr;
  size_t size = 0;
  // A POSIX stream whose buffer is allocated and grown by the C library.
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(nullptr, out);
  // The previous log stream is saved so the following tests write to it again.
  FILE* previous = Log::fh;
  Log::SetOutput(out);
  // Starts from no active packages so that only this row's -X enables logging.
  Log::DeactivatePackage(0xFFFFFFFFu);
  // -X comes before -d, so logging is already on when the prefix of "0xA1" is dropped and
  // reported.
  Argv args{"./updater", "-X", "0x10001", "-d", "0xA1"};
  RecordingDisplay display;
  Parameters params;
  EXPECT_EQ(0, _get_params(display, args.argc(), args.argv(), params));
  // The previous output is restored before closing, so the log never holds a closed stream.
  Log::SetOutput(previous);
  Log::DeactivatePackage(0xFFFFFFFFu);
  // Closing flushes the stream, after which text and size hold the final contents.
  fclose(out);
  // The dump names the application, then shows each argv word in brackets, the program path
  // included.
  EXPECT_EQ(std::string("Discarding '0x' serial number prefix\n"
                        "\nApplication parameters:[updater]\n"
                        "\t[./updater]\n\t[-X]\n\t[0x10001]\n\t[-d]\n\t[0xA1]\n"),
            std::string(text, size));
  // The memstream buffer belongs to the caller once the stream is closed.
  free(text);
}

} // namespace
