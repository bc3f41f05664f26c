// Two small texts the tool reads or writes for others: --list-apps' lines, and PipeWire's
// default devices as its session manager writes them.
#include <gtest/gtest.h>

#include "capture/pipewire/pipewire_backend.h"
#include "main/list_applications.h"

namespace quillmere {
namespace {

TEST(ApplicationLines, ProcessNameAndProgramSeparatedByTabs) {
  EXPECT_EQ(applicationLines({{4242, "Zoom", "zoom"}, {0, "A\tB\nC", "x"}}),
            "4242\tZoom\tzoom\n\tA B C\tx\n");
  EXPECT_EQ(applicationLines({}), "");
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
