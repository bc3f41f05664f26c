// A microphone without the speakers in it: with --stream-both --echo-cancel the echo of what the
// computer plays is taken out of the microphone's frames, and a voice in the room is not. The
// room is the sound server itself: what the output renders comes back into the microphone late
// and weaker, so the echo follows what is really played.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "e2e/stream_reading.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"
#include "support/speech_like.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

class EchoCancel : public OnEachServer {};

double levelDb(std::span<const std::int16_t> samples) {
  return 20 * std::log10(std::max(rms(samples), 1e-3) / kFullScale);
}

// The speakers' voice comes back 60 ms late at -6 dB. Two tools listen at once, one with the
// option: in its microphone frames the echo is at least 20 dB lower once it has had three seconds
// to learn the room, and a tone played in the room alone comes out at the same level in both.
// The one with the option tells its events channel the echo's delay once it has found it.
TEST_P(EchoCancel, TakesTheSpeakersOutOfTheMicrophoneAndLeavesTheRoom) {
  SoundServer server({.kind = kind(), .withMicrophone = false});
  server.addEchoRoom(60, -6);
  TempDir dir;
  auto plain = startTool({"--stream-both"}, server.environment());
  ChildOptions withEvents =
      toolOptions({"--stream-both", "--echo-cancel", "--events-fd=3"}, server.environment());
  withEvents.writtenFiles = {{3, dir / "events"}};
  auto cleaned = std::make_unique<ChildProcess>(std::move(withEvents));
  for (auto* tool : {plain.get(), cleaned.get()})
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  {
    std::vector<float> voice;
    for (const double v : speechLike(8, 5, TonePlayer::kRate))
      voice.push_back(float(v * 3));  // -10 dBFS
    TonePlayer far(server.environment(), SoundServer::kSinkName, voice);
    EXPECT_TRUE(far.waitUntilFinished(20s)) << far.describe();
  }
  {
    TonePlayer near(server.environment(), SoundServer::kRoomSink,
                    Tone{.frequencyHz = 440, .amplitude = 0.25, .seconds = 2});
    EXPECT_TRUE(near.waitUntilFinished(20s)) << near.describe();
  }
  std::this_thread::sleep_for(300ms);

  double echoDb[2], toneDb[2];
  ChildProcess* tools[] = {plain.get(), cleaned.get()};
  for (int i = 0; i < 2; ++i) {
    stopStreaming(*tools[i]);
    const Sources heard = sourcesOf(*tools[i], true);
    // Where the voice played, as system audio shows it; the microphone on the same clock.
    const auto voice = findAbove(heard.system, 300);
    ASSERT_TRUE(voice && voice->length() > std::size_t(6 * kRate));
    ASSERT_GT(heard.microphone.size(), voice->last + 2 * kRate);
    echoDb[i] = levelDb(
        std::span(heard.microphone).subspan(voice->first + 3 * kRate, voice->length() - 3 * kRate));
    const auto tone = std::span(heard.microphone).subspan(voice->last + kRate / 2, kRate);
    toneDb[i] = toneLevelDbfs(tone, 440, kRate);
  }
  std::cerr << "echo in the microphone: " << echoDb[0] << " dBFS without the option, " << echoDb[1]
            << " dBFS with it; the room's tone: " << toneDb[0] << " and " << toneDb[1] << " dBFS\n";
  EXPECT_GT(echoDb[0] - echoDb[1], 20);
  // A stereo player into the mono room: PulseAudio averages, PipeWire sums at -3 dB.
  EXPECT_NEAR(toneDb[0], pipewire() ? -9.03 : -12.04, 1);
  EXPECT_NEAR(toneDb[1], toneDb[0], 1);

  std::vector<int> delays;
  std::ifstream events(dir / "events");
  for (std::string line; std::getline(events, line);) {
    const auto event = nlohmann::json::parse(line);
    if (event["event"] == "echo-path" && event["source"] == "microphone")
      delays.push_back(event["delay_ms"].get<int>());
  }
  ASSERT_FALSE(delays.empty()) << "no echo-path event";
  std::cerr << "echo-path: " << delays.front() << " ms first, " << delays.size() << " in all\n";
  // The room's 60 ms (to within the estimate's few), and what the output and the microphone add
  // on the way.
  EXPECT_GE(delays.front(), 55);
  EXPECT_LE(delays.front(), 140);
}

QUILLMERE_ON_EACH_SERVER(EchoCancel);

}  // namespace
}  // namespace quillmere::testing
