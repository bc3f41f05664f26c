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

// The speakers' voice comes back 60 ms late at -6 dB. Three tools listen at once, two with the
// option: in their microphone frames the echo is at least 20 dB lower once it has had three
// seconds to learn the room, and a tone played in the room alone comes out at the same level in
// all. One with the option tells its events channel the echo's delay once it has found it; the
// other keeps the microphone as heard (--echo-cancel=keep), which is, sample for sample in
// count and in level, the microphone the tool without the option gives.
TEST_P(EchoCancel, TakesTheSpeakersOutOfTheMicrophoneAndLeavesTheRoom) {
  SoundServer server({.kind = kind(), .withMicrophone = false});
  server.addEchoRoom(60, -6);
  TempDir dir;
  auto plain = startTool({"--stream-both"}, server.environment());
  ChildOptions withEvents =
      toolOptions({"--stream-both", "--echo-cancel", "--events-fd=3"}, server.environment());
  withEvents.writtenFiles = {{3, dir / "events"}};
  auto cleaned = std::make_unique<ChildProcess>(std::move(withEvents));
  auto keeping = startTool({"--stream-both", "--echo-cancel=keep"}, server.environment());
  for (auto* tool : {plain.get(), cleaned.get(), keeping.get()})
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

  // The plain tool's microphone, the cleaned ones', and the one kept as heard.
  double echoDb[4], toneDb[4];
  ChildProcess* tools[] = {plain.get(), cleaned.get(), keeping.get()};
  for (int i = 0; i < 3; ++i) {
    stopStreaming(*tools[i]);
    Sources heard = sourcesOf(*tools[i], true, i == 2);
    if (i == 2) {
      // As many samples as the cleaned microphone, to within the canceller's own 112 and the
      // frames each is gathered in, and what the cleaned one still waited for system audio of its
      // moment when SIGTERM ended the process (half a second at the very most).
      EXPECT_GE(double(heard.heard.size()), double(heard.microphone.size()) - (112 + 2 * 320));
      EXPECT_LE(double(heard.heard.size()), double(heard.microphone.size()) + 8000 + 112 + 2 * 320);
      ASSERT_FALSE(heard.heard.empty());
    }
    // Where the voice played, as system audio shows it; the microphone on the same clock.
    const auto voice = findAbove(heard.system, 300);
    ASSERT_TRUE(voice && voice->length() > std::size_t(6 * kRate));
    ASSERT_GT(heard.microphone.size(), voice->last + 2 * kRate);
    echoDb[i] = levelDb(
        std::span(heard.microphone).subspan(voice->first + 3 * kRate, voice->length() - 3 * kRate));
    const auto tone = std::span(heard.microphone).subspan(voice->last + kRate / 2, kRate);
    toneDb[i] = toneLevelDbfs(tone, 440, kRate);
    if (i == 2) {
      heard.microphone = std::move(heard.heard);
      echoDb[3] = levelDb(std::span(heard.microphone)
                              .subspan(voice->first + 3 * kRate, voice->length() - 3 * kRate));
      toneDb[3] = toneLevelDbfs(std::span(heard.microphone).subspan(voice->last + kRate / 2, kRate),
                                440, kRate);
    }
  }
  std::cerr << "echo in the microphone: " << echoDb[0] << " dBFS without the option, " << echoDb[1]
            << " dBFS with it; the room's tone: " << toneDb[0] << " and " << toneDb[1] << " dBFS\n";
  std::cerr << "with --echo-cancel=keep: " << echoDb[2] << " dBFS cleaned, " << echoDb[3]
            << " dBFS as heard; the tone " << toneDb[2] << " and " << toneDb[3] << " dBFS\n";
  EXPECT_GT(echoDb[0] - echoDb[1], 20);
  EXPECT_GT(echoDb[0] - echoDb[2], 20);
  EXPECT_NEAR(echoDb[3], echoDb[0], 1);
  // A stereo player into the mono room: PulseAudio averages, PipeWire sums at -3 dB.
  EXPECT_NEAR(toneDb[0], pipewire() ? -9.03 : -12.04, 1);
  for (int i = 1; i < 4; ++i)
    EXPECT_NEAR(toneDb[i], toneDb[0], 1) << i;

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
