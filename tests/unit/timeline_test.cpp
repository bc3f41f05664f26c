// One source's time line, chunk by chunk: where a stream's first audio goes, what fills the time
// where none can come, and arithmetic that holds for days.
#include "capture/policy/timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quillmere::policy {
namespace {

constexpr Micros second = 1'000'000;
constexpr std::size_t chunk = 341;  // 1024 frames at 48 kHz, as 16 kHz samples
constexpr Micros chunkTime = 21'333;

Moment at(Micros t) {
  return {t, t};
}

// A stream's first audio is held for a moment and placed once, before any of it goes out: after
// silence when it came late, without what it holds from before the start or from before what
// the source already gave, and by its earliest chunk, so a first chunk that came late does not
// set its place. Nothing from before the start ever counts.
TEST(Timeline, AStreamsFirstAudioIsPlacedOnceBeforeAnyGoesOut) {
  struct Arrival {
    Micros at;  // from the start
    std::size_t samples;
  };
  const struct {
    const char* name;
    std::vector<Arrival> arrivals;  // up to and including the one that ends the hold
    Timeline::Placement placement;
  } cases[] = {
      {"OnTime",
       {{chunkTime, chunk}, {2 * chunkTime, chunk}, {6 * chunkTime, 4 * chunk}},
       {.silence = 0}},
      {"LateByASecondAndAHalf",
       {{1'500'000 + chunkTime, chunk}, {1'500'000 + 6 * chunkTime, 5 * chunk}},
       {.silence = 24000}},
      // The device hands over 400 ms it held, then keeps time.
      {"ABurstOfHeldAudio",
       {{1000, 6400 + chunk}, {120'000, 5 * chunk}},
       {.skip = 6400 + chunk - 16}},
      // The first chunk came 30 ms late (a hiccup); the others show where the stream is.
      {"AFirstChunkThatCameLate",
       {{chunkTime + 30'000, chunk}, {chunkTime + 30'500, chunk}, {8 * chunkTime, 6 * chunk}},
       {.silence = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline;
    const Micros start = 50 * second;
    EXPECT_EQ(timeline.place({.at = at(start - 1000), .samples = chunk}).skip, chunk);
    timeline.start(start);
    timeline.newStream();
    std::size_t held = 0;
    for (std::size_t i = 0; i + 1 < c.arrivals.size(); ++i) {
      const auto& a = c.arrivals[i];
      EXPECT_TRUE(timeline.place({.at = at(start + a.at), .samples = a.samples}).hold);
      held += a.samples;
    }
    const auto& last = c.arrivals.back();
    const auto placement = timeline.place({.at = at(start + last.at), .samples = last.samples});
    held += last.samples;
    EXPECT_FALSE(placement.hold);
    EXPECT_NEAR(double(placement.silence), double(c.placement.silence), 16);
    EXPECT_NEAR(double(placement.skip), double(c.placement.skip), 16);
    // No chunk ends after its own moment.
    EXPECT_LE(timeline.placed(), timeline.dueAt(start + last.at));
    EXPECT_EQ(timeline.placed(), placement.silence + held - placement.skip);
  }
}

// A source that renders in large blocks hands over a block begun before the start: its samples
// from the start's moment on are samples 0 on; a block wholly from before is dropped.
TEST(Timeline, ADatedBlockReachingPastTheStartBeginsAtSampleZero) {
  const Micros start = 50 * second;
  const struct {
    const char* name;
    Micros capturedAt;  // of the block's last sample, 100 ms long
    std::size_t skip;
  } cases[] = {
      {"BegunBefore", start + 60'000, 640},
      {"WhollyBefore", start - 1, 1600},
      {"BegunAtTheStart", start + 100'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline;
    timeline.start(start);
    timeline.newStream();
    const auto placement = timeline.place(
        {.at = at(c.capturedAt + 10'000), .samples = 1600, .capturedAt = c.capturedAt});
    EXPECT_FALSE(placement.hold);
    EXPECT_EQ(placement.silence, 0u);
    EXPECT_EQ(placement.skip, c.skip);
    EXPECT_EQ(timeline.placed(), 1600 - c.skip);
  }
}

// Where no audio can come, silence keeps the clock at every tick: before a stream's first audio,
// while there is no stream, and once a live stream has given nothing for seconds of awake time.
// That silence stays behind real time by as long as audio may come late, so no sample of what
// comes next falls on it. A stream merely late by a stall of the process itself is waited for.
TEST(Timeline, SilenceStandsInOnlyWhereNoAudioCanCome) {
  Timeline timeline;
  timeline.start(0);
  timeline.newStream();
  const Micros lag = timeline.fillLag();
  // Before the first audio: silence up to real time, less the lag.
  EXPECT_EQ(timeline.tick(at(400'000), true).silence, timeline.dueAt(400'000 - lag));
  // The first audio, placed at once by its capture time, after more silence.
  const auto placed = timeline.place({.at = at(410'000), .samples = chunk, .capturedAt = 405'000});
  EXPECT_EQ(placed.silence, timeline.dueAt(405'000) - chunk - timeline.dueAt(400'000 - lag));
  EXPECT_FALSE(placed.hold);
  EXPECT_EQ(timeline.placed(), timeline.dueAt(405'000));
  // Running: a stream silent for a second and a half of awake time is still waited for ...
  EXPECT_EQ(timeline.tick({1'910'000, 1'910'000}, true), Timeline::Placement{});
  // ... and so is one the process was held still for three seconds (awake time stood still) ...
  EXPECT_EQ(timeline.tick({5'000'000, 2'100'000}, true), Timeline::Placement{});
  EXPECT_FALSE(timeline.stalled());
  // ... but past two seconds of awake time, silence stands in, up to real time less as long as
  // the stream's audio came late (and a margin): it has stalled, until its next audio.
  const auto gap = timeline.tick({6'000'000, 2'500'000}, true);
  EXPECT_GT(gap.silence, 0u);
  EXPECT_TRUE(timeline.stalled());
  EXPECT_EQ(timeline.fillLag(), 5'000 + Timeline::Settings{}.fillMargin);
  EXPECT_EQ(timeline.placed(), timeline.dueAt(6'000'000 - timeline.fillLag()));
  // No stream at all: silence at every tick, and nothing stalled.
  timeline.newStream();
  EXPECT_FALSE(timeline.stalled());
  EXPECT_EQ(timeline.tick({6'020'000, 2'520'000}, false).silence, 320u);
}

// Audio the server lost shows as capture times that ran ahead of the samples. What comes after
// it is held until the jump has lasted, then goes out after silence of the loss's length, so
// every sample keeps its moment; a jump that does not last was no loss, and a stream that goes
// quiet meanwhile hands on what it held.
TEST(Timeline, ALossIsSilenceOfItsLengthWhereItWas) {
  enum class After { deliversOn, undatedChunksBetween, goesQuiet };
  for (const After after : {After::deliversOn, After::undatedChunksBetween, After::goesQuiet}) {
    SCOPED_TRACE(int(after));
    const bool quiet = after == After::goesQuiet;
    Timeline timeline;
    timeline.start(0);
    timeline.newStream();
    Micros captured = 0;
    const auto next = [&](Micros skipped) {
      captured += 20'000 + skipped;
      return timeline.place({.at = at(captured + 10'000), .samples = 320, .capturedAt = captured});
    };
    for (int i = 0; i < 100; ++i)
      EXPECT_FALSE(next(0).hold);
    // A lost 200 ms: ten chunks that never came.
    EXPECT_TRUE(next(200'000).hold);
    if (after == After::undatedChunksBetween) {
      // Chunks the server's reports do not date wait with the rest.
      captured += 20'000;
      EXPECT_TRUE(timeline.place({.at = at(captured + 10'000), .samples = 320}).hold);
    }
    std::uint64_t silence = 0;
    if (quiet) {
      silence = timeline.tick({captured + 3'000'000, captured + 3'000'000}, true).silence;
    } else {
      Timeline::Placement placement{.hold = true};
      while (placement.hold)
        placement = next(0);
      silence = placement.silence;
    }
    EXPECT_EQ(silence, 3200u);
    EXPECT_EQ(timeline.placed(), timeline.dueAt(captured));
    EXPECT_EQ(timeline.held(), 0u);
    EXPECT_EQ(timeline.rateScale(), 1.0);
  }
}

// Days of capture: past 24 hours and 2^31 samples the arithmetic still holds.
TEST(Timeline, HoldsPastADayAndPastTwoToTheThirtyOneSamples) {
  Timeline timeline;
  const Micros start = 7 * 24 * 3600 * second;  // the machine has been up a week
  timeline.start(start);
  const Micros later = start + 40 * 3600 * second;  // 40 hours on
  EXPECT_EQ(timeline.dueAt(later), 40ull * 3600 * 16000);
  EXPECT_GT(timeline.dueAt(later), 1ull << 31);
  EXPECT_EQ(timeline.tick(at(later), false).silence, timeline.dueAt(later - timeline.fillLag()));
}

}  // namespace
}  // namespace quillmere::policy
