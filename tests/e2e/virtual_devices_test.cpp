// Devices as desktops build them out of devices: a microphone remapped (a mono microphone on a
// stereo card, an echo-cancel or noise-suppression source), one behind a loopback and a null sink
// (a virtual microphone), and an output that a loopback plays into. Each is captured at its own
// pitch and pace, in frames of 10 to 50 ms however small the pieces it delivers, and heard from
// the first sample.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "e2e/recording.h"
#include "e2e/stream_reading.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

class VirtualDevices : public OnEachPath {
 protected:
  // Loads a module through the server's PulseAudio protocol; unloaded when the test ends.
  void load(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "load-module");
    const CommandResult loaded = server_.pactl(arguments);
    ASSERT_TRUE(loaded.exit.succeeded()) << arguments[1] << ": " << loaded.err;
    modules_.push_back(loaded.out.substr(0, loaded.out.find_first_of("\r\n")));
  }
  void unloadAll() {
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
      server_.pactl({"unload-module", *it});
    modules_.clear();
  }
  ~VirtualDevices() override { unloadAll(); }

  // A plain recorder of a source at the tool's rate, beside it.
  std::unique_ptr<ChildProcess> parec(const std::string& source) const {
    ChildOptions options;
    options.argv = {"parec",          "-d",           source,         "--raw",
                    "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20"};
    options.environment = server_.environment();
    return std::make_unique<ChildProcess>(std::move(options));
  }

  SoundServer server_{{.kind = kind()}};
  std::vector<std::string> modules_;
};

// Frames of each source but its last (a run's end may hand on what is left) hold 10 to 50 ms.
void expectWholeFrames(const std::string& bytes) {
  const FrameWalk walk = walkFrames(bytes);
  for (const std::uint8_t type : {1, 2}) {
    SCOPED_TRACE(type == 1 ? "system audio" : "microphone");
    std::vector<std::size_t> sizes;
    for (const Frame& frame : walk.frames) {
      if (frame.type == type)
        sizes.push_back(frame.payload.size() / 2);
    }
    ASSERT_GT(sizes.size(), 10u);
    sizes.pop_back();
    const auto [shortest, longest] = std::minmax_element(sizes.begin(), sizes.end());
    EXPECT_GE(*shortest, std::size_t(0.010 * kRate)) << sizes.size() << " frames";
    EXPECT_LE(*longest, std::size_t(0.050 * kRate)) << sizes.size() << " frames";
  }
}

// The microphone is the test's own remapped (as a mono microphone on a stereo card is), or a
// remapped monitor of a null sink that a loopback feeds from it (a virtual microphone). Beside a
// parec on the same source: the tone at the same pitch, the count on real time (the fault was a
// count 1 to 2 % fast: 60 ms or more between the first and the last two seconds), the tone from the
// first sample, and no frame under 10 ms (the source delivers a few bytes at a time).
TEST_P(VirtualDevices, AVirtualMicrophoneKeepsItsPitchPaceAndFirstSample) {
  MicrophoneFeeder voice = server_.feedMicrophone({.frequencyHz = 500, .amplitude = 0.5});
  for (const bool behindLoopback : {false, true}) {
    SCOPED_TRACE(behindLoopback ? "behind a loopback" : "remapped");
    const std::string source = behindLoopback ? "virtual_mic" : "remapped_mic";
    if (behindLoopback) {
      load({"module-null-sink", "sink_name=virtual_sink", "rate=48000", "channels=1",
            "format=float32le"});
      load({"module-loopback", "source=" + std::string(SoundServer::kMicrophoneName),
            "sink=virtual_sink", "latency_msec=40", "source_dont_move=true",
            "sink_dont_move=true"});
      load({"module-remap-source", "master=virtual_sink.monitor", "source_name=" + source});
    } else {
      load({"module-remap-source", "master=" + std::string(SoundServer::kMicrophoneName),
            "source_name=" + source});
    }
    server_.setDefaultSource(source);
    auto reference = parec(source);
    ASSERT_TRUE(eventually([&] { return reference->stdoutSize() > 2 * kRate; }, 10s))
        << reference->stderrText();

    auto tool = startTool({"--stream-both"}, environment(server_));
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    std::this_thread::sleep_for(1s);
    const double drift = microphoneDrift(*tool, 8s);
    const std::string bytes = tool->stdoutBytes();
    stopStreaming(*tool);
    reference->sendSignal(SIGTERM);
    reference->wait(10s);

    const auto microphone = sourcesOf(*tool, true).microphone;
    const auto heard = decodeS16le(reference->stdoutBytes());
    ASSERT_GT(microphone.size(), std::size_t(8 * kRate));
    ASSERT_GT(heard.size(), std::size_t(8 * kRate));
    const double pitch = dominantFrequency(std::span(microphone).last(4 * kRate), kRate);
    const double referencePitch = dominantFrequency(std::span(heard).last(4 * kRate), kRate);
    std::cerr << source << ": " << pitch << " Hz, parec " << referencePitch << " Hz\n";
    EXPECT_NEAR(pitch, referencePitch, 500 * 0.0005);
    EXPECT_NEAR(drift, 0, 0.04 * kRate) << "samples beyond real time, over 8 s";
    EXPECT_GT(toneLevelDbfs(std::span(microphone).first(320), 500, kRate), -12)
        << "the microphone's first 20 ms";
    expectWholeFrames(bytes);
    unloadAll();
  }
}

// A player plays into a null sink that a loopback carries to the output: a recording holds the
// tone from its first sample.
TEST_P(VirtualDevices, AnOutputBehindALoopbackIsHeardFromTheFirstSample) {
  load({"module-null-sink", "sink_name=player_out", "rate=48000", "channels=2"});
  load({"module-loopback", "source=player_out.monitor",
        "sink=" + std::string(SoundServer::kSinkName), "latency_msec=40", "source_dont_move=true",
        "sink_dont_move=true"});
  TonePlayer tone =
      server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 60}, "player_out");
  auto reference = recordReference(server_);
  ASSERT_TRUE(eventually(
      [&] {
        const auto heard = decodeF32leChannel(reference->stdoutBytes(), SoundServer::kSinkChannels);
        return heard.size() > 4800 &&
               toneLevelDbfs(std::span(heard).last(4800), 1000, SoundServer::kSinkRate) > -12;
      },
      10s));
  TempDir dir;
  const auto path = dir / "take.wav";
  auto file = startTool({path.string(), "2"}, environment(server_));
  const ExitResult recorded = file->wait(20s);
  EXPECT_TRUE(recorded.succeeded()) << recorded.describe() << file->stderrText();
  const Recording recording = readRecording(path);
  ASSERT_TRUE(recording.readable);
  ASSERT_EQ(recording.samples.size(), std::size_t(2 * kRate));
  // PipeWire's graph gives a newly linked stream a first cycle that it marks empty (a pw-record
  // started beside the tool has its silence too): the recording starts after it.
  std::vector<double> without;  // stretches of 20 ms without the tone, by their start
  for (std::size_t at = 0; at < recording.samples.size(); at += 320) {
    if (toneLevelDbfs(std::span(recording.samples).subspan(at, 320), 1000, kRate) < -12)
      without.push_back(double(at) / kRate);
  }
  EXPECT_TRUE(without.empty()) << without.size() << " stretches, the first at " << without[0]
                               << " s";
}

QUILLMERE_ON_EACH_PATH(VirtualDevices);

}  // namespace
}  // namespace quillmere::testing
