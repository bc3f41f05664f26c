// One conversation, one clock: in --stream-both, sample n of either source is the moment
// n / 16000 s after "STARTED", to within a chunk, however the microphone's own clock runs and
// whatever it held before the start. A parent lines up what the user said with what the others
// said by the sample index alone.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <thread>

#include "e2e/stream_reading.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"

namespace quillmere::testing {
namespace {

// A chunk of the tool's: 1024 frames at 48 kHz.
constexpr double chunkSamples = 1024.0 / 3;

class OneClock : public OnEachServer {};

// A microphone whose clock runs half a percent fast, and one half a percent slow, each beside
// system audio for 20 s: at every second both sources are within a chunk of each other and of
// the time since "STARTED" (less the delivery's own delay), and the microphone's tone has no
// broken sample while the tool follows its clock. PulseAudio's pipe source, the test's
// microphone, delivers at its writer's pace, a drifting device; PipeWire's at its graph's, so
// there the case shows the start and the steady state.
TEST_P(OneClock, BothSourcesKeepRealTimeWhateverTheMicrophonesClock) {
  const double paces[] = {1.005, 0.995};
  struct Run {
    std::unique_ptr<SoundServer> server;
    std::unique_ptr<TonePlayer> system;
    std::unique_ptr<MicrophoneFeeder> voice;
    std::unique_ptr<ChildProcess> tool;
    Clock::time_point started;
    double worstBetween = 0, worstAhead = -1e9, worstBehind = 1e9;
  };
  std::vector<Run> runs(std::size(paces));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    run.server = std::make_unique<SoundServer>(SoundServerOptions{.kind = kind()});
    run.system =
        std::make_unique<TonePlayer>(run.server->environment(), SoundServer::kSinkName,
                                     Tone{.frequencyHz = 1000, .amplitude = 0.5, .seconds = 60});
    run.voice = std::make_unique<MicrophoneFeeder>(
        run.server->microphoneFifo(), SoundServer::kMicrophoneRate,
        MicrophoneSignal{.frequencyHz = 440, .amplitude = 0.25, .pace = paces[i]});
  }
  for (Run& run : runs)
    run.tool = startTool({"--stream-both"}, run.server->environment());
  // Each start as it is seen: waiting for one while the other had started would put that one
  // ahead of real time by the wait.
  std::size_t seen = 0;
  const auto deadline = Clock::now() + 10s;
  while (seen < runs.size() && Clock::now() < deadline) {
    for (Run& run : runs) {
      if (run.started == Clock::time_point{} &&
          run.tool->stderrText().find("STARTED\n") != std::string::npos) {
        run.started = Clock::now();
        ++seen;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  for (Run& run : runs)
    ASSERT_NE(run.started, Clock::time_point{}) << run.tool->stderrText();

  for (int second = 1; second <= 20; ++second) {
    std::this_thread::sleep_until(runs[0].started + std::chrono::seconds(second));
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Run& run = runs[i];
      // Five looks 40 ms apart, the best of them: a hiccup of the loaded machine delays a
      // chunk for a moment; what the tool does to the time line stays.
      double between = 1e9, ahead = 1e9, behind = -1e9, system = 0, microphone = 0;
      for (int look = 0; look < 5; ++look) {
        if (look > 0)
          std::this_thread::sleep_for(40ms);
        const Mark now = mark(*run.tool, true);
        const double elapsed = std::chrono::duration<double>(now.at - run.started).count() * kRate;
        system = double(now.system) - elapsed;
        microphone = double(now.microphone) - elapsed;
        between = std::min(between, std::abs(microphone - system));
        ahead = std::min(ahead, std::max(system, microphone));
        behind = std::max(behind, std::min(system, microphone));
      }
      run.worstBetween = std::max(run.worstBetween, between);
      run.worstAhead = std::max(run.worstAhead, ahead);
      run.worstBehind = std::min(run.worstBehind, behind);
      if (second == 1 || second == 10 || second == 20) {
        std::cerr << "pace " << paces[i] << ", " << second << " s: microphone - system "
                  << (microphone - system) / 16 << " ms; from real time: system " << system / 16
                  << " ms, microphone " << microphone / 16 << " ms\n";
      }
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("pace " + std::to_string(paces[i]));
    Run& run = runs[i];
    // A chunk for the tool, and one for where in their chunks the sources were when looked at.
    EXPECT_LT(run.worstBetween, kPlaysAhead);
    EXPECT_LT(run.worstAhead, kPlaysAhead);
    // Behind by the delivery's delay too (a chunk or two), and a busy reader's.
    EXPECT_GT(run.worstBehind, -3 * chunkSamples - 0.03 * kRate);
    stopStreaming(*run.tool);
    if (!pipewire()) {
      const auto heard = sourcesOf(*run.tool, true).microphone;
      ASSERT_GT(heard.size(), std::size_t(15 * kRate));
      const auto steady = std::span(heard).subspan(kRate / 2, heard.size() - kRate);
      const SineRecurrence check = checkSineRecurrence(steady, 440 * paces[i], kRate);
      EXPECT_LT(check.worstRatio(), 0.01) << check.describe();
    }
  }
}

// A microphone that holds audio from before the tool started (nobody was recording it): none of
// it comes out; the microphone's frames start with what it hears after "STARTED". PulseAudio
// hands what the pipe held over at once, a burst the tool drops; PipeWire reads it at its
// graph's pace, as it would audio of now, so there nothing tells it from what the microphone
// hears after the start, and as much comes out as the pipe held (85 ms).
TEST_P(OneClock, NothingAMicrophoneHeldFromBeforeTheStartComesOut) {
  SoundServer server({.kind = kind()});
  {
    // 880 Hz fills what the microphone holds while nobody records it.
    MicrophoneFeeder early = server.feedMicrophone({.frequencyHz = 880});
    std::this_thread::sleep_for(300ms);
  }
  auto tool = startTool({"--stream-both"}, server.environment());
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  MicrophoneFeeder voice = server.feedMicrophone({.frequencyHz = 440});
  ASSERT_TRUE(eventually([&] { return sourcesOf(*tool, true).microphone.size() > kRate; }, 10s));
  stopStreaming(*tool);
  const auto heard = sourcesOf(*tool, true).microphone;
  // Stretches of 20 ms in the first second that carry the early tone: at most the one where
  // the first audio after the start begins.
  int early = 0;
  for (std::size_t at = 0; at + 320 <= std::size_t(kRate); at += 320)
    early += toneLevelDbfs(std::span(heard).subspan(at, 320), 880, kRate) > -30 ? 1 : 0;
  std::cerr << "the held tone is in " << early << " stretches of 20 ms of the microphone's\n";
  EXPECT_LE(early, pipewire() ? 5 : 1);
}

QUILLMERE_ON_EACH_SERVER(OneClock);

}  // namespace
}  // namespace quillmere::testing
