// The capture engine over a sound server in the test's hands: what it asks the server, in what
// order, what it hands its outputs, and the faults of an engine whose state lived outside its
// machines (a look at the server that never came back, a start that a stop left hanging, a
// microphone whose stream broke ending the run, a teardown that touched what it had freed).
#include "capture/engine/engine_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fakes/scripted_backend.h"
#include "support/signal_analysis.h"

namespace quillmere::engine {
namespace {

using testing::ScriptedBackend;
using Calls = std::vector<std::string>;

constexpr policy::Micros ms = 1000;

policy::DeviceInfo output(const std::string& name) {
  return {.name = name,
          .description = name,
          .monitorSourceName = name + ".monitor",
          .rate = 48000,
          .channels = 2};
}

policy::DeviceInfo input(const std::string& name, bool monitor = false) {
  return {.name = name, .description = name, .isMonitor = monitor, .rate = 48000, .channels = 1};
}

policy::ServerSnapshot desktop(const std::string& defaultSink = "speakers") {
  policy::ServerSnapshot snapshot;
  snapshot.defaultSinkName = defaultSink;
  snapshot.defaultSourceName = "mic";
  snapshot.sinks = {output("speakers"), output("headphones")};
  snapshot.sources = {input("speakers.monitor", true), input("headphones.monitor", true),
                      input("mic")};
  return snapshot;
}

// Collects what a capture stream hands over, per source.
class Collector final : public StreamOutput {
 public:
  void didOutputSampleBuffer(CaptureStream&, const SampleBuffer& buffer,
                             StreamOutputType type) override {
    std::vector<std::int16_t> samples(std::size_t(buffer.numSamples()));
    AudioBufferList list{
        {1, std::uint32_t(samples.size() * 2), reinterpret_cast<std::byte*>(samples.data())}};
    ASSERT_EQ(buffer.copyPcmDataIntoAudioBufferList(0, std::int32_t(samples.size()), list), 0);
    rates.insert(buffer.formatDescription()->streamDescription->sampleRate);
    auto& into = type == StreamOutputType::audio        ? system
                 : type == StreamOutputType::microphone ? microphone
                                                        : heard;
    into.insert(into.end(), samples.begin(), samples.end());
  }
  void didStopWithError(CaptureStream&, const Error& error) override { stopped = error; }

  std::vector<std::int16_t> system, microphone, heard;
  std::set<double> rates;  // of the buffers handed over
  std::optional<Error> stopped;
};

// A chunk of 1024 frames at 48 kHz of a tone that goes on from `frame`, in every channel.
ScriptedBackend::Chunk tone(double frequency, std::uint32_t channels, std::size_t frame) {
  ScriptedBackend::Chunk chunk;
  for (std::size_t i = frame; i < frame + 1024; ++i)
    chunk.frames.insert(chunk.frames.end(), channels,
                        float(0.5 * std::sin(2 * M_PI * frequency * double(i) / 48000)));
  return chunk;
}

// A chunk of 1024 frames at 48 kHz: a constant level in every channel.
ScriptedBackend::Chunk level(float value, std::uint32_t channels) {
  return {std::vector<float>(1024 * channels, value)};
}

struct Completion {
  bool called = false;
  std::optional<Error> error;
  CaptureCompletion handler() {
    return [this](std::optional<Error> e) {
      called = true;
      error = std::move(e);
    };
  }
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    auto owned = std::make_unique<ScriptedBackend>();
    server = owned.get();
    service = std::make_unique<EngineCaptureService>(std::move(owned));
  }

  // The first look at the server, as the recorder starts with.
  void connect() {
    bool answered = false;
    service->getShareableContent(false, false, [&](auto content, auto error) {
      answered = true;
      ASSERT_FALSE(error);
      ASSERT_EQ(content->displays.size(), 2u);
      EXPECT_EQ(content->displays.front().id, "speakers");
    });
    server->tell(ServerUp{});
    server->tell(SnapshotAnswer{desktop(), {}});
    EXPECT_TRUE(answered);
    EXPECT_EQ(server->takeCalls(), (Calls{"connect", "subscribe", "requestSnapshot"}));
  }

  // A stream of both sources (or system audio alone), started as far as the server's answer.
  void startCapture(bool both, bool echo = false, int rate = 0, int eventsFd = -1,
                    bool keepHeard = false) {
    StreamConfiguration configuration;
    configuration.sampleRate = rate;
    configuration.eventsFd = eventsFd;
    configuration.captureMicrophone = both ? std::optional(true) : std::nullopt;
    configuration.cancelsEcho = echo;
    configuration.keepsHeardMicrophone = keepHeard;
    stream = service->makeStream({Display{"speakers", "speakers"}}, configuration);
    EXPECT_FALSE(stream->addStreamOutput(collector, StreamOutputType::audio));
    if (both) {
      EXPECT_FALSE(stream->addStreamOutput(collector, StreamOutputType::microphone));
      EXPECT_FALSE(stream->addStreamOutput(collector, StreamOutputType::heardMicrophone));
    }
    stream->startCapture(start.handler());
  }

  // Both sources with the echo taken out, running: each stream made and heard.
  void runWithEchoCancelled() {
    connect();
    startCapture(true, true);
    server->tell(SnapshotAnswer{desktop(), {}});
    readyAndHeard(1, 2);
    readyAndHeard(2, 1);
    ASSERT_TRUE(start.called && !start.error);
  }

  // Cycles of both sources at steady levels: system audio at 0.5, the microphone at -0.25.
  void runSteadyLevels(int cycles) {
    for (int i = 0; i < cycles; ++i) {
      server->advance(21'333);
      server->deliver(1, level(0.5f, 2));
      server->deliver(2, level(-0.25f, 1));
    }
  }

  // A stream the server made, and its first audio.
  void readyAndHeard(StreamId id, std::uint32_t channels) {
    server->tell(StreamReady{id, 48000, channels});
    server->deliver(id, level(0.0f, channels));
  }

  ScriptedBackend* server;
  std::unique_ptr<EngineCaptureService> service;
  std::shared_ptr<CaptureStream> stream;
  Collector collector;
  Completion start;
};

// The look at the server and the start, in order: events first, then what the server offers;
// one stream per source, on the default output's monitor and the default input; capture runs
// once both record and have been heard, and their audio reaches the outputs after the short
// hold that places it.
TEST_F(EngineTest, StartsOnceEveryRouteRecordsAndHandsTheAudioOn) {
  connect();
  startCapture(true);
  EXPECT_EQ(server->takeCalls(), (Calls{"requestSnapshot"}));
  server->tell(SnapshotAnswer{desktop(), {}});
  EXPECT_EQ(server->takeCalls(), (Calls{"openStream 1 speakers.monitor", "openStream 2 mic"}));
  server->tell(StreamReady{1, 48000, 2});
  EXPECT_FALSE(start.called);
  server->tell(StreamReady{2, 48000, 1});
  server->deliver(1, level(0.5f, 2));
  EXPECT_FALSE(start.called) << "the microphone has not been heard";
  server->deliver(2, level(-0.25f, 1));
  ASSERT_TRUE(start.called);
  EXPECT_FALSE(start.error);
  runSteadyLevels(10);
  EXPECT_GT(collector.system.size(), 2000u);
  EXPECT_GT(collector.microphone.size(), 2000u);
  EXPECT_EQ(collector.system.back(), 16384);
  EXPECT_EQ(collector.microphone.back(), -8192);
  EXPECT_FALSE(collector.stopped);
}

// A graph's first cycle after a link holds nothing from the device, and says so: the start waits
// for the device's own audio, so that the microphone's sample 0 is what it heard, not the graph's
// empty cycles before it.
TEST_F(EngineTest, WhatTheServerMarksEmptyIsNotTheDeviceHeard) {
  connect();
  startCapture(true);
  server->tell(SnapshotAnswer{desktop(), {}});
  server->tell(StreamReady{1, 48000, 2});
  server->tell(StreamReady{2, 48000, 1});
  ScriptedBackend::Chunk empty = level(0.0f, 1);
  empty.empty = true;
  for (int cycle = 0; cycle < 3; ++cycle) {
    server->deliver(1, level(0.5f, 2));
    server->deliver(2, empty);
    server->advance(21'333);
  }
  EXPECT_FALSE(start.called) << "the microphone has given nothing of its own";
  server->deliver(1, level(0.5f, 2));
  server->deliver(2, level(-0.25f, 1));
  ASSERT_TRUE(start.called);
  runSteadyLevels(10);
  ASSERT_GT(collector.microphone.size(), 2000u);
  const auto first = std::span(collector.microphone).first(320);
  EXPECT_EQ(std::count(first.begin(), first.end(), -8192), 320) << "of the first 20 ms";
}

// Every sample goes out at the rate asked for, from a 48 kHz device: as many as the time says
// and each tone at its pitch, with the echo canceller (at a rate of its own) and without. The
// microphone as heard comes beside the cleaned one only when asked for, at the same rate and pace.
struct RateCase {
  int rate;
  bool echo;
  bool keepHeard = false;
};
class EngineRates : public EngineTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(EngineRates, EverySampleLeavesAtTheRateAskedFor) {
  const auto [rate, echo, keepHeard] = GetParam();
  connect();
  startCapture(true, echo, rate, -1, keepHeard);
  server->tell(SnapshotAnswer{desktop(), {}});
  server->tell(StreamReady{1, 48000, 2});
  server->tell(StreamReady{2, 48000, 1});
  // With the canceller, the far end is silent: a far end that plays is another matter.
  std::size_t frame = 0;
  for (int i = 0; i < 150; ++i) {
    server->deliver(1, echo ? level(0.0f, 2) : tone(1000, 2, frame));
    server->deliver(2, tone(500, 1, frame));
    frame += 1024;
    server->advance(21'333);
    server->tell(Tick{});
  }
  ASSERT_TRUE(start.called && !start.error);
  EXPECT_EQ(collector.rates, std::set<double>{double(rate)});
  // 3.2 s, less the start's hold and what the filters still hold.
  for (const bool microphone : {false, true}) {
    SCOPED_TRACE(microphone ? "microphone" : "system audio");
    const auto& samples = microphone ? collector.microphone : collector.system;
    EXPECT_NEAR(double(samples.size()), 3.1 * rate, 0.1 * rate);
    ASSERT_GT(samples.size(), std::size_t(rate));
    if (microphone || !echo) {
      EXPECT_NEAR(testing::dominantFrequency(std::span(samples).last(std::size_t(rate)), rate),
                  microphone ? 500 : 1000, 1.0);
    }
  }
  if (!keepHeard) {
    EXPECT_TRUE(collector.heard.empty());
    return;
  }
  // The canceller's 112 samples at 16 kHz, and a frame of delivery either way.
  EXPECT_NEAR(double(collector.heard.size()), double(collector.microphone.size()),
              112.0 * rate / 16000 + 0.04 * rate);
  ASSERT_GT(collector.heard.size(), std::size_t(rate));
  EXPECT_NEAR(testing::dominantFrequency(std::span(collector.heard).last(std::size_t(rate)), rate),
              500, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineRates,
                         ::testing::Values(RateCase{8000, false}, RateCase{8000, true},
                                           RateCase{24000, false}, RateCase{24000, true},
                                           RateCase{48000, false}, RateCase{48000, true},
                                           RateCase{16000, true, true},
                                           RateCase{24000, true, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) +
                                  (info.param.echo ? "HzEchoCancelled" : "Hz") +
                                  (info.param.keepHeard ? "AndKeptAsHeard" : "");
                         });

// The events channel hears of each gap once the source's audio comes back, with its length and
// why: samples the server says it lost, and a stream that delivered nothing for longer than any
// stall of its own.
TEST_F(EngineTest, EachGapIsToldWithItsLengthAndWhy) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  connect();
  startCapture(false, false, 0, fds[1]);
  server->tell(SnapshotAnswer{desktop(), {}});
  readyAndHeard(1, 2);
  ASSERT_TRUE(start.called && !start.error);
  const auto run = [&](int chunks, bool deliver) {
    for (int i = 0; i < chunks; ++i) {
      server->advance(21'333);
      if (deliver)
        server->deliver(1, level(0.5f, 2));
      server->tell(Tick{});
    }
  };
  run(20, true);
  ScriptedBackend::Chunk lost = level(0.5f, 2);
  lost.hole = 960;  // 20 ms of the device's frames
  server->deliver(1, std::move(lost));
  run(20, true);
  const std::size_t beforeStall = collector.system.size();
  run(150, false);  // 3.2 s of nothing
  run(10, true);

  std::vector<nlohmann::json> gaps;
  char buffer[4096];
  std::string text;
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, std::size_t(n));
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const auto event = nlohmann::json::parse(text.substr(at, end - at));
    if (event["event"] == "gap")
      gaps.push_back(event);
  }
  ASSERT_EQ(gaps.size(), 2u) << text;
  EXPECT_EQ(gaps[0]["source"], "system");
  EXPECT_EQ(gaps[0]["cause"], "hole");
  EXPECT_EQ(gaps[0]["samples"], 320);
  EXPECT_EQ(gaps[1]["cause"], "stall");
  // The stall's silence begins within a chunk of where the audio stopped, and holds about the
  // time nothing came.
  EXPECT_NEAR(gaps[1]["sample"].get<double>(), double(beforeStall), 400);
  EXPECT_NEAR(gaps[1]["samples"].get<double>(), 3.2 * 16000, 0.3 * 16000);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A rate it cannot deliver fails the start, saying which.
TEST_F(EngineTest, ARateOutOfRangeFailsTheStart) {
  connect();
  startCapture(true, false, 96000);
  ASSERT_TRUE(start.called);
  ASSERT_TRUE(start.error);
  EXPECT_NE(start.error->description().find("96000 Hz"), std::string::npos);
}

// A microphone that delivers nothing (nothing feeds it) is waited for two seconds, then starts
// as silence.
TEST_F(EngineTest, ASourceNeverHeardStartsAfterItsWait) {
  connect();
  startCapture(true);
  server->tell(SnapshotAnswer{desktop(), {}});
  readyAndHeard(1, 2);
  server->tell(StreamReady{2, 48000, 1});
  for (int i = 0; i < 90; ++i) {
    server->advance(21'333);
    server->deliver(1, level(0.5f, 2));
  }
  EXPECT_FALSE(start.called);
  for (int i = 0; i < 10; ++i) {
    server->advance(21'333);
    server->tell(Tick{});
  }
  ASSERT_TRUE(start.called);
  EXPECT_FALSE(start.error);
}

// A stop while capture is still starting completes the start (with why it did not) and the
// stop, once the streams asked for have ended on the server.
TEST_F(EngineTest, AStopWhileStartingCompletesTheStartAndTheStop) {
  connect();
  startCapture(true);
  server->tell(SnapshotAnswer{desktop(), {}});
  server->endClosedStreamsAtOnce = false;
  Completion stop;
  stream->stopCapture(stop.handler());
  EXPECT_FALSE(start.called);
  EXPECT_EQ(server->takeCalls(), (Calls{"requestSnapshot", "openStream 1 speakers.monitor",
                                        "openStream 2 mic", "closeStream 1", "closeStream 2"}));
  server->tell(StreamEnded{1});
  server->tell(StreamEnded{2});
  ASSERT_TRUE(start.called);
  ASSERT_TRUE(start.error);
  EXPECT_EQ(start.error->description(), "Capture was stopped before it started");
  EXPECT_TRUE(stop.called);
  EXPECT_FALSE(stop.error);
}

// A look at the server that fails at once, from inside the question, is a question answered:
// the next device change is looked at, and followed.
TEST_F(EngineTest, ALookThatFailsAtOnceStillLetsDevicesBeFollowed) {
  connect();
  startCapture(false);
  server->tell(SnapshotAnswer{desktop(), {}});
  readyAndHeard(1, 2);
  ASSERT_TRUE(start.called && !start.error);
  server->takeCalls();
  server->answerSnapshot = SnapshotAnswer{std::nullopt, "Connection terminated"};
  server->tell(DevicesChanged{});
  EXPECT_EQ(server->takeCalls(), (Calls{"requestSnapshot"}));
  server->answerSnapshot.reset();
  server->tell(DevicesChanged{});
  server->tell(SnapshotAnswer{desktop("headphones"), {}});
  EXPECT_EQ(server->takeCalls(),
            (Calls{"requestSnapshot", "closeStream 1", "openStream 2 headphones.monitor"}));
}

// At the start, a microphone whose stream the tool cannot use fails the start, as a missing
// one does.
TEST_F(EngineTest, AMicrophoneThatCannotBeUsedFailsTheStart) {
  connect();
  startCapture(true);
  server->tell(SnapshotAnswer{desktop(), {}});
  server->tell(StreamReady{1, 48000, 2});
  server->tell(StreamReady{2, 0, 1});  // a format nothing can be made of
  ASSERT_TRUE(start.called);
  ASSERT_TRUE(start.error);
}

// Once running, a microphone whose stream breaks is silence on the clock while system audio goes
// on; the run does not end.
TEST_F(EngineTest, AMicrophoneThatBreaksLaterDoesNotEndTheRun) {
  connect();
  startCapture(true);
  server->tell(SnapshotAnswer{desktop(), {}});
  readyAndHeard(1, 2);
  readyAndHeard(2, 1);
  ASSERT_TRUE(start.called && !start.error);
  server->tell(StreamFailed{2, "Killed"});
  server->advance(300 * ms);
  server->tell(Tick{});
  server->tell(SnapshotAnswer{desktop(), {}});
  server->tell(StreamReady{3, 0, 1});
  for (int i = 0; i < 100; ++i) {
    server->advance(21'333);
    server->deliver(1, level(0.5f, 2));
    server->tell(Tick{});
  }
  EXPECT_FALSE(collector.stopped);
  EXPECT_GT(collector.microphone.size(), 16000u);
  // The silence stays behind real time by as long as a stream's first audio may come late.
  EXPECT_NEAR(double(collector.microphone.size()), double(collector.system.size()), 4000 + 1000);
}

// With the echo taken out, an output that stops delivering holds the microphone back by no more
// than a chunk: it goes on with silence as its reference. Once the output has stalled (two
// seconds of nothing), not at all.
TEST_F(EngineTest, AStalledOutputDoesNotHoldTheMicrophoneBack) {
  ASSERT_NO_FATAL_FAILURE(runWithEchoCancelled());
  std::size_t fed = 0;
  std::size_t mostHeldWhileStalled = 0;
  for (int i = 0; i < 200; ++i) {
    server->advance(21'333);
    if (i < 20)
      server->deliver(1, level(0.0f, 2));
    server->deliver(2, level(0.1f, 1));
    fed += 341;
    server->tell(Tick{});
    const std::size_t held = fed - collector.microphone.size();
    if (i > 30) {
      // The hold of the stream's first audio, a chunk, the canceller's frame and its latency.
      EXPECT_LE(held, 1600u + 512 + 160 + 112) << "after " << i << " chunks";
    }
    if (i > 20 + 100)
      mostHeldWhileStalled = std::max(mostHeldWhileStalled, held);
  }
  // Stalled: the canceller's latency, and what is left of a chunk in the canceller's frames and
  // the delivery's (here 227 samples); still waiting for the output would be 512 more.
  EXPECT_LE(mostHeldWhileStalled, 112u + 288);
}

// An output that renders in 200 ms blocks holds the microphone back by much of a block while it
// runs (more than a fixed wait of a chunk would), and no further than the stop: the microphone
// ends where system audio does.
TEST_F(EngineTest, AnOutputInBlocksHoldsTheMicrophoneBackUntilTheStopAndNoLonger) {
  ASSERT_NO_FATAL_FAILURE(runWithEchoCancelled());
  std::size_t mostHeld = 0;
  for (int i = 1; i <= 144; ++i) {  // ending with a block
    server->advance(21'333);
    server->deliver(2, level(0.1f, 1));
    // A block of 9600 frames (200 ms) once its time has come, as nine or ten chunks' worth.
    if (i % 9 == 0) {
      for (int k = 0; k < 9; ++k)
        server->deliver(1, level(0.0f, 2));
    }
    server->tell(Tick{});
    // Fed: this chunk and those before, and the first one.
    mostHeld = std::max(mostHeld, std::size_t(i + 1) * 341 - collector.microphone.size());
  }
  // The first audio's hold (100 ms) and much of a block: more than a fixed wait of a chunk and a
  // frame, and the canceller's 112 samples, would ever hold.
  EXPECT_GT(mostHeld, 1600u + 512 + 160 + 112);
  // The microphone's stream ends first, then system audio's, each with nothing more.
  server->endClosedStreamsAtOnce = false;
  Completion stop;
  stream->stopCapture(stop.handler());
  server->tell(StreamEnded{2});
  server->tell(StreamEnded{1});
  ASSERT_TRUE(stop.called);
  EXPECT_FALSE(stop.error);
  // While it ran, the microphone waited for blocks; once stopped, it is out to within the
  // canceller's own 112 samples and a frame of its own, whatever the block held it back by.
  EXPECT_NEAR(double(collector.microphone.size()), double(collector.system.size()),
              112 + 160 + 320);
}

// Letting go while the server still holds streams that are ending, and while questions are out,
// leaves nothing behind that calls back into what is gone.
TEST_F(EngineTest, TeardownWhileStreamsAreEndingIsClean) {
  connect();
  startCapture(true);
  server->tell(SnapshotAnswer{desktop(), {}});
  server->tell(StreamReady{1, 48000, 2});
  server->endClosedStreamsAtOnce = false;
  server->tell(DevicesChanged{});
  stream.reset();
  service.reset();  // with streams ending and a question out
  SUCCEED();
}

}  // namespace
}  // namespace quillmere::engine
