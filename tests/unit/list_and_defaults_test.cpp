// Two small texts the tool reads or writes for others: --list-apps' lines, and PipeWire's
// default devices as its session manager writes them.
#include <gtest/gtest.h>

#include "capture/pipewire/pipewire_backend.h"
#include "main/listing.h"
#include "util/printable.h"

namespace quillmere {
namespace {

TEST(ApplicationLines, ProcessNameAndProgramSeparatedByTabs) {
  EXPECT_EQ(applicationLines({{4242, "Zoom", "zoom"}, {0, "A\tB\nC", "x"}}),
            "4242\tZoom\tzoom\n\tA B C\tx\n");
  EXPECT_EQ(applicationLines({}), "");
}

TEST(DeviceLines, KindNameDescriptionAndDefaultSeparatedByTabs) {
  using Kind = AudioDevice::Kind;
  EXPECT_EQ(deviceLines({{Kind::output, "speakers", "Built-in Audio", true},
                         {Kind::output, "hdmi", "HDMI\tOut", false},
                         {Kind::input, "mic", "Built-in\nMicrophone", true}}),
            "output\tspeakers\tBuilt-in Audio\tdefault\noutput\thdmi\tHDMI Out\t\n"
            "input\tmic\tBuilt-in Microphone\tdefault\n");
  EXPECT_EQ(deviceLines({}), "");
}

// Whatever another program names itself, a field stays one field of one line, and a terminal
// sees no escape sequence.
TEST(Printable, ControlsSeparatorsAndBrokenUtf8BecomeSpaces) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Zoom Meeting", "Zoom Meeting"},
      {"Café – ünïcödé 会议 🎧", "Café – ünïcödé 会议 🎧"},  // kept whole
      {std::string("a\0b", 3), "a b"},
      {"tab\tlf\ncr\rvt\vff\f", "tab lf cr vt ff "},
      {"fs\x1cgs\x1drs\x1eus\x1f", "fs gs rs us "},
      {"\x1b[31mred\x1b]0;title\x07", " [31mred ]0;title "},
      {"del\x7f", "del "},
      {"nel\u0085csi\u009b", "nel csi "},          // C1 controls, encoded
      {"ls\u2028ps\u2029", "ls ps "},              // line and paragraph separators
      {"\xe2\x80\xa7 kept", "\xe2\x80\xa7 kept"},  // U+2027, the one before them
      {"lone\x9b csi", "lone  csi"},               // not UTF-8: a terminal's CSI
      {"cut\xe2\x80", "cut  "},                    // a sequence cut short
      {"overlong\xc0\xaf", "overlong  "},
      {"surrogate\xed\xa0\x80", "surrogate   "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(PipeWireDefaults, TheNodeNameOfTheSessionManagersValue) {
  const struct {
    const char* json;
    std::optional<std::string> name;
  } cases[] = {
      {R"({"name":"alsa_output.pci-0000_00_1f.3.analog-stereo"})",
       "alsa_output.pci-0000_00_1f.3.analog-stereo"},
      {R"({ "name" : "speakers" })", "speakers"},
      {R"({"other":1,"name":"mic"})", "mic"},
      {R"({"name":"a \"quoted\" name"})", R"(a "quoted" name)"},
      {R"({"other":"x"})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(null)");
    EXPECT_EQ(pipewire::defaultNodeName(c.json), c.name);
  }
}

}  // namespace
}  // namespace quillmere
