// The parent's choice of devices: --list-devices names them, --output and --mic record the named
// ones beside the defaults (the default standing in while a named one is gone, the named one
// taken up again when it is back).
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "e2e/stream_reading.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"

namespace quillmere::testing {
namespace {

const char* const otherOutput = "usb_headset";
const char* const otherMicrophone = "usb_headset_mic";

class DeviceChoice : public OnEachPath {
 protected:
  SoundServer server_{{.kind = kind()}};
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// One line per output and per input that is no monitor: kind, name, description, "default" or
// nothing, tab-separated; exit status 0 and nothing on standard error.
TEST_P(DeviceChoice, ListsTheDevices) {
  server_.addSink(otherOutput);
  server_.addMicrophone(otherMicrophone);
  server_.setDefaultSource(SoundServer::kMicrophoneName);
  auto tool = startTool({"--list-devices"}, environment(server_));
  const ExitResult result = tool->wait(10s);
  EXPECT_TRUE(result.succeeded()) << result.describe() << tool->stderrText();
  EXPECT_EQ(tool->stderrText(), "");
  const auto listed = lines(tool->stdoutBytes());
  const auto find = [&](const std::string& kind, const std::string& name) -> std::string {
    for (const std::string& line : listed) {
      if (line.starts_with(kind + "\t" + name + "\t"))
        return line;
    }
    return "";
  };
  EXPECT_TRUE(find("output", SoundServer::kSinkName).ends_with("\tdefault")) << tool->stdoutBytes();
  EXPECT_TRUE(find("output", otherOutput).ends_with("\t")) << tool->stdoutBytes();
  EXPECT_TRUE(find("input", SoundServer::kMicrophoneName).ends_with("\tdefault"))
      << tool->stdoutBytes();
  EXPECT_TRUE(find("input", otherMicrophone).ends_with("\t")) << tool->stdoutBytes();
  for (const std::string& line : listed) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
    EXPECT_EQ(line.find(".monitor"), std::string::npos) << line;
  }
}

// A named output and a named microphone beside the defaults, each with its own tone: the named
// ones are recorded (the output named in another case), the defaults stand in while they are
// gone, and they are taken up again when they are back. A name that matches nothing is the
// default, and no error.
TEST_P(DeviceChoice, RecordsTheNamedDevicesWhileTheyAreThere) {
  TonePlayer main = server_.playTone({.frequencyHz = 1000, .amplitude = 0.4, .seconds = 120});
  MicrophoneFeeder mainVoice = server_.feedMicrophone({.frequencyHz = 440});
  const auto addOthers = [&] {
    server_.addSink(otherOutput);
    server_.addMicrophone(otherMicrophone);
    server_.setDefaultSink(SoundServer::kSinkName);
    server_.setDefaultSource(SoundServer::kMicrophoneName);
    return std::pair{
        std::make_unique<TonePlayer>(server_.environment(), otherOutput,
                                     Tone{.frequencyHz = 2000, .amplitude = 0.4, .seconds = 120}),
        std::make_unique<MicrophoneFeeder>(server_.microphoneFifo(otherMicrophone),
                                           SoundServer::kMicrophoneRate,
                                           MicrophoneSignal{.frequencyHz = 660})};
  };
  auto others = addOthers();
  auto tool =
      startTool({"--stream-both", "--output=USB_HEADSET", "--mic=" + std::string(otherMicrophone)},
                environment(server_));
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  const auto hears = [&](double system, double microphone) {
    return eventually(
        [&] {
          const Sources now = sourcesOf(*tool, true);
          return toneAt(now.system, 0, system) && toneAt(now.microphone, 0, microphone);
        },
        10s);
  };
  EXPECT_TRUE(hears(2000, 660)) << "the named devices";
  others.first.reset();
  others.second.reset();
  server_.removeDevice(otherOutput);
  server_.removeDevice(otherMicrophone);
  EXPECT_TRUE(hears(1000, 440)) << "the defaults, while the named ones are gone";
  others = addOthers();
  EXPECT_TRUE(hears(2000, 660)) << "the named devices again";
  stopStreaming(*tool);

  auto unmatched = startTool({"--stream", "--output=nothing-like-it"}, environment(server_));
  ASSERT_TRUE(unmatched->waitForStderr("STARTED\n", 10s)) << unmatched->stderrText();
  EXPECT_TRUE(
      eventually([&] { return toneAt(sourcesOf(*unmatched, false).system, 0, 1000); }, 10s));
  stopStreaming(*unmatched);
}

QUILLMERE_ON_EACH_PATH(DeviceChoice);

}  // namespace
}  // namespace quillmere::testing
