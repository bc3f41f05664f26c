// A desktop is alive: the user switches output, plugs a headset out, the sound server restarts.
// The tool follows what the computer plays and keeps each source at the pace of the wall clock
// across every change, and says so once when it cannot go on.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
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

constexpr int rate = kRate;
const char* const secondSink = "second_out";

// Players and feeders that a test can stop and make again, as a server restart needs.
std::unique_ptr<TonePlayer> player(const SoundServer& server, double frequency) {
  return std::make_unique<TonePlayer>(
      server.environment(), SoundServer::kSinkName,
      Tone{.frequencyHz = frequency, .amplitude = 0.5, .seconds = 60});
}

std::unique_ptr<MicrophoneFeeder> microphone(const SoundServer& server, double frequency) {
  return std::make_unique<MicrophoneFeeder>(server.microphoneFifo(), SoundServer::kMicrophoneRate,
                                            MicrophoneSignal{.frequencyHz = frequency});
}

class LivingDesktop : public OnEachServer {
 protected:
  std::unique_ptr<ChildProcess> startStreaming(bool framed) {
    auto tool = startTool({framed ? "--stream-both" : "--stream"}, server_.environment());
    EXPECT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    EXPECT_TRUE(tool->waitForStdoutBytes(6400, 10s));
    return tool;
  }

  // A 1 kHz tone on the default output, 440 Hz on a second one, and a raw stream.
  std::unique_ptr<ChildProcess> streamBesideASecondOutput(
      int rate = SoundServer::kSinkRate, int channels = SoundServer::kSinkChannels) {
    server_.addSink(secondSink, rate, channels);
    tones_.push_back(player(server_, 1000));
    tones_.push_back(
        std::make_unique<TonePlayer>(server_.environment(), secondSink,
                                     Tone{.frequencyHz = 440, .amplitude = 0.5, .seconds = 60}));
    return startStreaming(false);
  }

  SoundServer server_{{.kind = kind()}};
  std::vector<std::unique_ptr<TonePlayer>> tones_;
};

// The user picks another output while a different tone plays on each: what the new default
// plays reaches the stream, and the stream keeps the wall clock's pace across the switch. The
// second output is a 44.1 kHz mono one, so the new record stream gets a resampler of its own.
TEST_P(LivingDesktop, FollowsTheDefaultOutput) {
  auto tool = streamBesideASecondOutput(44100, 1);
  // Half a second in: past the stream's first moments, where its start is set in place.
  ASSERT_TRUE(
      eventually([&] { return toneAt(sourcesOf(*tool, false).system, rate / 2, 1000); }, 10s));
  const Mark before = mark(*tool, false);
  const auto heardBefore = sourcesOf(*tool, false).system;
  EXPECT_LT(toneLevelDbfs(std::span(heardBefore).last(1600), 440, rate), -60);

  server_.setDefaultSink(secondSink);
  const auto switched = Clock::now();
  ASSERT_TRUE(eventually(
      [&] { return toneAt(sourcesOf(*tool, false).system, before.system, 440, 320); }, 10s));
  std::cerr
      << "the new output's tone came out "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - switched).count()
      << " ms after the switch (with the reads' delay)\n";
  std::this_thread::sleep_for(1s);
  const Mark after = mark(*tool, false);
  expectRealTimePace(before, after, false);
  stopStreaming(*tool);
}

// The captured output goes away (a headset unplugged) while another remains: the stream goes on
// with what the remaining one plays, at the same pace, and says nothing.
TEST_P(LivingDesktop, MovesOnWhenTheCapturedOutputGoes) {
  auto tool = streamBesideASecondOutput();
  ASSERT_TRUE(eventually([&] { return toneAt(sourcesOf(*tool, false).system, 0, 1000); }, 10s));
  const Mark before = mark(*tool, false);

  server_.removeDevice(SoundServer::kSinkName);
  ASSERT_TRUE(
      eventually([&] { return toneAt(sourcesOf(*tool, false).system, before.system, 440); }, 10s));
  std::this_thread::sleep_for(1s);
  const Mark after = mark(*tool, false);
  expectRealTimePace(before, after, false);
  stopStreaming(*tool);
}

// The microphone is unplugged in the middle of a two-source stream: its frames go on as silence
// at the pace of the system audio's; a new microphone made the default is taken up.
TEST_P(LivingDesktop, TheMicrophoneComesAndGoes) {
  TonePlayer system = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 60});
  auto voice = microphone(server_, 440);
  auto tool = startStreaming(true);
  ASSERT_TRUE(eventually([&] { return toneAt(sourcesOf(*tool, true).microphone, 0, 440); }, 10s));

  server_.removeDevice(SoundServer::kMicrophoneName);
  voice.reset();
  const Mark unplugged = mark(*tool, true);
  // Silence keeps coming, whole frames, at the pace of the system audio.
  ASSERT_TRUE(eventually(
      [&] {
        const auto heard = sourcesOf(*tool, true).microphone;
        return heard.size() > unplugged.microphone + rate &&
               rms(std::span(heard).last(rate / 2)) == 0;
      },
      10s));
  const Mark silent = mark(*tool, true);
  expectRealTimePace(unplugged, silent, true);

  server_.addMicrophone("second_mic");
  server_.setDefaultSource("second_mic");
  MicrophoneFeeder newVoice = server_.feedMicrophone({.frequencyHz = 660}, "second_mic");
  ASSERT_TRUE(eventually(
      [&] { return toneAt(sourcesOf(*tool, true).microphone, silent.microphone, 660); }, 10s));
  std::this_thread::sleep_for(1s);
  expectRealTimePace(silent, mark(*tool, true), pipewire());
  stopStreaming(*tool);
}

// An output at 44.1 kHz with one channel, from the start: the tone comes out at its frequency,
// for as long as it played, and at the level the server mixes it down to.
TEST_P(LivingDesktop, RecordsAMonoOutputAt44k1) {
  server_.addSink(secondSink, 44100, 1);
  server_.setDefaultSink(secondSink);
  auto tool = startStreaming(false);
  {
    TonePlayer player =
        server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 2}, secondSink);
    EXPECT_TRUE(player.waitUntilFinished(15s)) << player.describe();
  }
  EXPECT_TRUE(tool->waitForStdoutBytes(tool->stdoutSize() + 8000, 10s));
  stopStreaming(*tool);
  const auto samples = decodeS16le(tool->stdoutBytes());
  const auto range = findAbove(samples, 1000);
  ASSERT_TRUE(range);
  EXPECT_NEAR(double(range->length()), 2.0 * rate, 20);
  const auto steady = std::span(samples).subspan(range->first + 400, range->length() - 800);
  EXPECT_NEAR(dominantFrequency(steady, rate), 1000, 0.5);
  // PulseAudio averages the player's two channels into the sink's one, PipeWire sums them at
  // -3 dB.
  EXPECT_NEAR(toneLevelDbfs(steady, 1000, rate), pipewire() ? -3.01 : -6.02, 0.2);
  const SineContinuity continuity = checkSineContinuity(steady, 1000, rate);
  EXPECT_LT(continuity.worstRatio(), 0.005) << continuity.describe();
}

QUILLMERE_ON_EACH_SERVER(LivingDesktop);

// One tool in each mode at once, against one server that goes away: a raw stream, a framed one
// and a recording.
class ServerRestarts : public OnEachServer {
 protected:
  struct Tools {
    std::unique_ptr<ChildProcess> raw;
    std::unique_ptr<ChildProcess> framed;
    std::unique_ptr<ChildProcess> file;
  };

  Tools start(double fileSeconds) {
    Tools tools{startTool({"--stream"}, server_.environment()),
                startTool({"--stream-both"}, server_.environment()),
                startTool({path_.string(), std::to_string(fileSeconds)}, server_.environment())};
    for (auto* tool : {tools.raw.get(), tools.framed.get(), tools.file.get()})
      EXPECT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    EXPECT_TRUE(
        eventually([&] { return toneAt(sourcesOf(*tools.raw, false).system, 0, 1000); }, 10s));
    EXPECT_TRUE(
        eventually([&] { return toneAt(sourcesOf(*tools.framed, true).system, 0, 1000); }, 10s));
    return tools;
  }

  std::vector<std::int16_t> recorded() const {
    const Recording recording = readRecording(path_);
    EXPECT_TRUE(recording.readable) << "the recording is not readable";
    return recording.samples;
  }

  SoundServer server_{{.kind = kind()}};
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "across.wav";
};

// The server dies and is back 1.5 s later: the tool reconnects by itself and goes on with what
// the new server plays; the gap is silence of its length, so a stream keeps the wall clock's
// pace and a 7 s recording holds 7 s, with the tone after the restart in it. No line is added.
TEST_P(ServerRestarts, CaptureResumesOnTheNewServer) {
  auto tone = player(server_, 1000);
  auto voice = microphone(server_, 440);
  Tools tools = start(7);
  const Mark rawBefore = mark(*tools.raw, false);
  const Mark framedBefore = mark(*tools.framed, true);

  server_.kill();
  const auto killed = Clock::now();
  tone.reset();
  voice.reset();
  std::this_thread::sleep_for(1500ms);
  server_.restart();
  tone = player(server_, 660);
  voice = microphone(server_, 440);

  ASSERT_TRUE(eventually(
      [&] { return toneAt(sourcesOf(*tools.raw, false).system, rawBefore.system, 660, 320); },
      10s));
  std::cerr << "the new server's tone came out "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()
            << " ms after the old server died\n";
  ASSERT_TRUE(eventually(
      [&] { return toneAt(sourcesOf(*tools.framed, true).system, framedBefore.system, 660); },
      10s));
  std::this_thread::sleep_for(1s);
  expectRealTimePace(rawBefore, mark(*tools.raw, false), false);
  expectRealTimePace(framedBefore, mark(*tools.framed, true), pipewire());
  stopStreaming(*tools.raw);
  stopStreaming(*tools.framed);
  EXPECT_EQ(walkFrames(tools.framed->stdoutBytes()).leftover, 0u);

  const ExitResult result = tools.file->wait(30s);
  EXPECT_TRUE(result.succeeded()) << result.describe() << ": " << tools.file->stderrText();
  EXPECT_EQ(tools.file->stderrText(), "STARTED\nDONE:" + path_.string() + "\n");
  const auto samples = recorded();
  EXPECT_EQ(samples.size(), 7u * rate);
  ASSERT_GT(samples.size(), std::size_t(rate));
  EXPECT_GT(toneLevelDbfs(std::span(samples).last(rate / 2), 660, rate), -10);
}

// The server dies for good: after trying for ten seconds the tool gives up with one line and
// exit status 1, in every mode; a recording keeps what came before, readable, with no "DONE:",
// and the ten seconds of silence while the tool waited.
TEST_P(ServerRestarts, GivesUpWhenTheServerStaysAway) {
  TonePlayer tone = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 60});
  MicrophoneFeeder voice = server_.feedMicrophone({.frequencyHz = 440});
  Tools tools = start(60);
  // A second of audio in the recording first.
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(path_) && std::filesystem::file_size(path_) > 34000; },
      10s));
  server_.kill();
  const auto killed = Clock::now();
  const std::string lost = "STARTED\nERROR:Lost the sound server: Connection terminated\n";
  for (auto* tool : {tools.raw.get(), tools.framed.get(), tools.file.get()}) {
    const ExitResult result = tool->wait(30s);
    EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
    EXPECT_EQ(tool->stderrText(), lost);
  }
  std::cerr << "gave up " << std::chrono::duration<double>(Clock::now() - killed).count()
            << " s after the server died\n";
  EXPECT_EQ(walkFrames(tools.framed->stdoutBytes()).leftover, 0u);
  const auto samples = recorded();
  ASSERT_GT(samples.size(), std::size_t(rate) * 21 / 2);
  EXPECT_NEAR(toneLevelDbfs(std::span(samples).subspan(rate / 4, rate / 4), 1000, rate), -6.02,
              0.5);
  EXPECT_EQ(rms(std::span(samples).last(9 * rate)), 0);
}

QUILLMERE_ON_EACH_SERVER(ServerRestarts);

}  // namespace
}  // namespace quillmere::testing
