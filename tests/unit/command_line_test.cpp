/*
 * Each test hands a list of arguments to parseCommandLine and compares fields of the Invocation
 * that comes back, so a case needs no process, device or file. The mode, path and duration rules
 * sit in one parameterised table, where each row becomes a test of its own; the options that came
 * with their own rules have a local table or a few direct calls. An unacceptable command line is
 * reported through the refusal field, compared here with the named message constants, and an empty
 * refusal means the line is accepted. temporaryDirectory is checked separately and then joined
 * with the parser, because its result becomes the start of the default path.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>

namespace quillmere {
namespace {

// Ends in a slash already, as temporaryDirectory's results do, so the default path comes out as
// /tmp/system-audio.caf.
constexpr auto tmp = "/tmp/";

// One row: the arguments, element zero included, and what they must parse to. When mode is set,
// the test compares nothing after it, so path, seconds and pathGiven are only fillers in streaming
// rows.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  // No value means file mode, which records to a path for a number of seconds.
  std::optional<StreamMode> mode;
  std::string path;
  double seconds;
  // Tells a path that was typed from the default one. The EmptyPath row shows why the text alone
  // is not enough: an empty argument still counts as given.
  bool pathGiven;
  // Test names say which case failed; the bytes of the struct would not.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Seconds must be a number from the first character to the last; otherwise the default of 10
// stands and nothing is refused, so "2s" and " 2" both give 10. Hexadecimal floats count as
// numbers: 0x1.8p1 is 1.5 times 2, or 3. Negative, infinite and NaN values come through unchanged,
// so whoever uses the duration has to deal with them.
const ParseCase parseCases[] = {
    {"NoArguments", {"q"}, std::nullopt, "/tmp/system-audio.caf", 10.0, false},
    {"PathOnly", {"q", "out.caf"}, std::nullopt, "out.caf", 10.0, true},
    {"PathAndSeconds", {"q", "out.caf", "2.5"}, std::nullopt, "out.caf", 2.5, true},
    {"ExtraArgumentsIgnored", {"q", "o.wav", "3", "x", "y"}, std::nullopt, "o.wav", 3.0, true},
    {"DashPathIsAPath", {"q", "-o", "1"}, std::nullopt, "-o", 1.0, true},
    {"EmptyPath", {"q", ""}, std::nullopt, "", 10.0, true},
    {"Letters", {"q", "o", "abc"}, std::nullopt, "o", 10.0, true},
    {"EmptySeconds", {"q", "o", ""}, std::nullopt, "o", 10.0, true},
    {"LeadingSpace", {"q", "o", " 2"}, std::nullopt, "o", 10.0, true},
    {"TrailingSpace", {"q", "o", "2 "}, std::nullopt, "o", 10.0, true},
    {"TrailingGarbage", {"q", "o", "2s"}, std::nullopt, "o", 10.0, true},
    {"CommaIsNotADecimalPoint", {"q", "o", "2,5"}, std::nullopt, "o", 10.0, true},
    {"Exponent", {"q", "o", "1e-1"}, std::nullopt, "o", 0.1, true},
    {"Signed", {"q", "o", "+4"}, std::nullopt, "o", 4.0, true},
    {"Negative", {"q", "o", "-0.0000000005"}, std::nullopt, "o", -0.0000000005, true},
    {"Hex", {"q", "o", "0x1.8p1"}, std::nullopt, "o", 3.0, true},
    {"Infinity", {"q", "o", "INFinity"}, std::nullopt, "o", inf, true},
    {"Inf", {"q", "o", "-inf"}, std::nullopt, "o", -inf, true},
    {"NotANumber", {"q", "o", "NaN"}, std::nullopt, "o", nan, true},
    {"Stream", {"q", "--stream"}, StreamMode::systemOnly, "", 10.0, false},
    {"StreamAfterPath", {"q", "out.caf", "--stream"}, StreamMode::systemOnly, "", 10.0, false},
    {"StreamBoth", {"q", "--stream-both"}, StreamMode::both, "", 10.0, false},
    {"BothWinsFirst", {"q", "--stream-both", "--stream"}, StreamMode::both, "", 10.0, false},
    {"BothWinsSecond", {"q", "--stream", "--stream-both"}, StreamMode::both, "", 10.0, false},
    {"OptionAsElementZero", {"--stream"}, StreamMode::systemOnly, "", 10.0, false},
    {"CaseMatters", {"q", "--STREAM", "2"}, std::nullopt, "--STREAM", 2.0, true},
    {"NoPrefixMatch", {"q", "--stream-bot"}, std::nullopt, "--stream-bot", 10.0, true},
    {"NoSuffixMatch", {"q", "--streams"}, std::nullopt, "--streams", 10.0, true},
    {"NoEqualsForm", {"q", "--stream=1"}, std::nullopt, "--stream=1", 10.0, true},
};

// Holds no state; it only ties the row type to the suite. The plain tests below share its name but
// not this class, and the table's tests are listed under Table/ParseCommandLine, so a filter of
// ParseCommandLine.* leaves them out.
class ParseCommandLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLine, ChoosesModePathAndSeconds) {
  const ParseCase& c = GetParam();
  const Invocation invocation = parseCommandLine(c.args, tmp);
  EXPECT_EQ(invocation.streamMode, c.mode);
  if (c.mode)
    return;  // streaming ignores every other argument
  EXPECT_EQ(invocation.path, c.path);
  EXPECT_EQ(invocation.pathGiven, c.pathGiven);
  // NaN is unequal even to itself, so the equality check below would fail on a correct result.
  if (std::isnan(c.seconds)) {
    EXPECT_TRUE(std::isnan(invocation.seconds));
  } else {
    // Exact on purpose: the text 1e-1 has to round to the very double that the literal 0.1 gives.
    EXPECT_EQ(invocation.seconds, c.seconds);
  }
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ParseCommandLine, ::testing::ValuesIn(parseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --echo-cancel is a whole argument anywhere, like the others; it cleans the microphone, so it
// is refused where none is captured. --echo-cancel=keep keeps the microphone as heard beside the
// cleaned one; any other value is refused.
TEST(ParseCommandLine, EchoCancelGoesWithStreamBothOnly) {
  // The flags are compared in refused rows too. A misplaced --echo-cancel=keep still sets both
  // flags beside its refusal, while an unknown value sets neither.
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool echoCancel;
    bool keep;
    std::string_view refusal;
  } cases[] = {
      {"WithStreamBoth", {"q", "--stream-both", "--echo-cancel"}, true, false, ""},
      {"BeforeStreamBoth", {"q", "--echo-cancel", "--stream-both"}, true, false, ""},
      {"StreamBothAlone", {"q", "--stream-both"}, false, false, ""},
      {"Keep", {"q", "--stream-both", "--echo-cancel=keep"}, true, true, ""},
      {"AnotherValue", {"q", "--stream-both", "--echo-cancel=yes"}, false, false, echoCancelValue},
      {"AnEmptyValue", {"q", "--stream-both", "--echo-cancel="}, false, false, echoCancelValue},
      {"WithStream", {"q", "--stream", "--echo-cancel"}, true, false, echoCancelWithoutMicrophone},
      {"KeepWithStream",
       {"q", "--stream", "--echo-cancel=keep"},
       true,
       true,
       echoCancelWithoutMicrophone},
      {"InFileMode",
       {"q", "out.wav", "2", "--echo-cancel"},
       true,
       false,
       echoCancelWithoutMicrophone},
      {"AsTheFileModesPath", {"q", "--echo-cancel"}, true, false, echoCancelWithoutMicrophone},
      {"NoPrefixMatch", {"q", "--stream-both", "--echo"}, false, false, ""},
  };
  for (const auto& c : cases) {
    // A failed EXPECT does not end the loop, so the trace is what ties a failure to its row.
    SCOPED_TRACE(c.name);
    const Invocation invocation = parseCommandLine(c.args, tmp);
    EXPECT_EQ(invocation.echoCancel, c.echoCancel);
    EXPECT_EQ(invocation.keepHeard, c.keep);
    EXPECT_EQ(invocation.refusal, c.refusal);
  }
}

// --app=NAME is one whole argument, repeatable, in every mode; file mode's path and duration are
// the first two arguments that are not options. --list-apps lists and does nothing else.
TEST(ParseCommandLine, ApplicationsAndTheirList) {
  // The name is everything after the first equals sign, so --app=a=b names a=b. An empty name is
  // refused and adds nothing to the list. Without the equals sign, --app is an ordinary argument:
  // it becomes the path, and the 3 after it the seconds.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> applications;
    std::string path;
    double seconds;
    bool list;
    std::string_view refusal;
  } cases[] = {
      {"Repeated",
       {"q", "--stream", "--app=Zoom", "--app=1234"},
       {"Zoom", "1234"},
       "",
       10,
       false,
       ""},
      {"BeforeFileModesPath",
       {"q", "--app=zoom", "out.wav", "5"},
       {"zoom"},
       "out.wav",
       5,
       false,
       ""},
      {"Empty", {"q", "--stream", "--app="}, {}, "", 10, false, appWithoutName},
      {"WithoutEqualsIsAPath", {"q", "--app", "3"}, {}, "--app", 3, false, ""},
      {"CaseMatters", {"q", "--APP=x"}, {}, "--APP=x", 10, false, ""},
      {"NameWithEquals", {"q", "--stream", "--app=a=b"}, {"a=b"}, "", 10, false, ""},
      {"List", {"q", "--list-apps"}, {}, "/tmp/system-audio.caf", 10, true, ""},
      {"EmptyOutput", {"q", "--stream", "--output="}, {}, "", 10, false, outputWithoutName},
      {"EmptyMicrophone",
       {"q", "--stream-both", "--mic="},
       {},
       "",
       10,
       false,
       microphoneWithoutName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Invocation invocation = parseCommandLine(c.args, tmp);
    EXPECT_EQ(invocation.applications, c.applications);
    EXPECT_EQ(invocation.listApplications, c.list);
    EXPECT_EQ(invocation.refusal, c.refusal);
    // Path and seconds mean something in file mode only. The --list-apps row has no stream mode
    // either, so it is checked here and must keep the defaults.
    if (!invocation.streamMode) {
      EXPECT_EQ(invocation.path, c.path);
      EXPECT_EQ(invocation.seconds, c.seconds);
    }
  }
}

TEST(TemporaryDirectory, EndsInExactlyOneSlash) {
  // Null is what getenv returns for an unset variable; it gets the same fallback as an empty one.
  EXPECT_EQ(temporaryDirectory(nullptr), "/tmp/");
  EXPECT_EQ(temporaryDirectory(""), "/tmp/");
  EXPECT_EQ(temporaryDirectory("/var/tmp"), "/var/tmp/");
  EXPECT_EQ(temporaryDirectory("/var/tmp/"), "/var/tmp/");
  EXPECT_EQ(temporaryDirectory("/var/tmp///"), "/var/tmp/");
  // Trimming the trailing slashes must not leave the root directory empty.
  EXPECT_EQ(temporaryDirectory("/"), "/");
  EXPECT_EQ(parseCommandLine({"q"}, temporaryDirectory("/x/")).path, "/x/system-audio.caf");
}

// --output=NAME and --mic=NAME choose the devices in every mode (the last one given counts), and
// are no path; --list-devices lists, and takes --echo-cancel along without a refusal.
TEST(ParseCommandLine, DevicesAndTheirList) {
  // Options stand between the positional arguments here: with them set aside, out.wav is the first
  // and 3 the second. The second --mic replaces the first.
  const Invocation file = parseCommandLine(
      {"q", "--output=USB Headset", "out.wav", "--mic=first", "--mic=Built-in", "3"}, tmp);
  EXPECT_EQ(file.outputDevice, "USB Headset");
  EXPECT_EQ(file.microphoneDevice, "Built-in");
  EXPECT_EQ(file.path, "out.wav");
  EXPECT_EQ(file.seconds, 3);
  // Naming a microphone in file mode is accepted, unlike --echo-cancel there.
  EXPECT_EQ(file.refusal, "");
  const Invocation list = parseCommandLine({"q", "--list-devices"}, tmp);
  EXPECT_TRUE(list.listDevices);
  EXPECT_FALSE(list.listApplications);
  EXPECT_EQ(parseCommandLine({"q", "--list-devices", "--echo-cancel"}, tmp).refusal, "");
  EXPECT_EQ(parseCommandLine({"q", "--output", "2"}, tmp).path, "--output");  // no '='
}

// --exclude-app=NAME is repeatable and no path; it cannot go with --app, nor be empty.
TEST(ParseCommandLine, ExcludedApplications) {
  const Invocation both =
      parseCommandLine({"q", "--exclude-app=chime", "out.wav", "--exclude-app=4242"}, tmp);
  // Names keep the order they were given in, and a numeric one stays text.
  EXPECT_EQ(both.excludedApplications, (std::vector<std::string>{"chime", "4242"}));
  EXPECT_EQ(both.path, "out.wav");
  EXPECT_EQ(both.refusal, "");
  EXPECT_EQ(parseCommandLine({"q", "--stream", "--exclude-app=a", "--app=b"}, tmp).refusal,
            excludeWithApp);
  EXPECT_EQ(parseCommandLine({"q", "--stream", "--exclude-app="}, tmp).refusal, excludeWithoutName);
}

// --rate=HZ takes a whole number from 8000 to 48000 in every mode, and is no path; anything
// else is refused, so no run starts at a rate the parent did not mean.
TEST(ParseCommandLine, Rate) {
  // Without the option the rate is 16000.
  EXPECT_EQ(parseCommandLine({"q", "--stream"}, tmp).rate, 16000);
  const Invocation file = parseCommandLine({"q", "--rate=24000", "out.wav", "3"}, tmp);
  EXPECT_EQ(file.rate, 24000);
  EXPECT_EQ(file.path, "out.wav");
  EXPECT_EQ(file.seconds, 3);
  // Both ends of the range are allowed; 7999 and 48001 in the list below are their nearest refused
  // neighbours.
  EXPECT_EQ(parseCommandLine({"q", "--stream", "--rate=8000"}, tmp).rate, 8000);
  EXPECT_EQ(parseCommandLine({"q", "--stream-both", "--rate=48000"}, tmp).rate, 48000);
  // Unlike a malformed duration, a malformed rate never falls back to the default. The last value
  // does not fit in 32 bits, so it must be refused rather than wrapped into some other number.
  for (const char* bad : {"--rate=", "--rate=7999", "--rate=48001", "--rate=16k", "--rate=-16000",
                          "--rate=16000.5", "--rate= 16000", "--rate=99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseCommandLine({"q", "--stream", bad}, tmp).refusal, rateOutOfRange);
  }
}

// --events-fd=N takes a descriptor above the three standard ones, in every mode, and is no path.
TEST(ParseCommandLine, EventsDescriptor) {
  // -1 stands for no descriptor given; it cannot clash with a real one, as those are never
  // negative.
  EXPECT_EQ(parseCommandLine({"q", "--stream"}, tmp).eventsFd, -1);
  const Invocation file = parseCommandLine({"q", "--events-fd=3", "out.wav", "3"}, tmp);
  EXPECT_EQ(file.eventsFd, 3);
  EXPECT_EQ(file.path, "out.wav");
  EXPECT_EQ(parseCommandLine({"q", "--stream-both", "--events-fd=41"}, tmp).eventsFd, 41);
  // 2 is the highest of the standard descriptors, so it marks the edge just below the accepted 3.
  // Trailing letters and a number too large for an int are refused as well.
  for (const char* bad : {"--events-fd=", "--events-fd=2", "--events-fd=0", "--events-fd=-4",
                          "--events-fd=3x", "--events-fd=99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseCommandLine({"q", "--stream", bad}, tmp).refusal, eventsWithoutDescriptor);
  }
}

}  // namespace
}  // namespace quillmere
