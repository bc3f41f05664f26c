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

// Where no audio can come, silence keeps the clock at every tick: before a stream's first audio,
// while there is no stream, and once a live stream has given nothing for seconds of awake time.
// A stream merely late by a stall of the process itself is waited for.
TEST(Timeline, SilenceStandsInOnlyWhereNoAudioCanCome) {
  Timeline timeline;
  timeline.start(0);
  timeline.newStream();
  // Before the first audio: silence up to real time.
  EXPECT_EQ(timeline.tick(at(100'000), true).silence, 1600u);
  // The first audio, held, then placed after that silence.
  EXPECT_TRUE(timeline.place({.at = at(110'000), .samples = chunk}).hold);
  const auto placed = timeline.place({.at = at(230'000), .samples = 6 * chunk});
  EXPECT_FALSE(placed.hold);
  EXPECT_EQ(placed.silence, 0u);
  // Running: a stream silent for a second and a half of awake time is still waited for ...
  EXPECT_EQ(timeline.tick({1'730'000, 1'730'000}, true), Timeline::Placement{});
  // ... and so is one the process was held still for three seconds (awake time stood still) ...
  EXPECT_EQ(timeline.tick({5'000'000, 1'900'000}, true), Timeline::Placement{});
  // ... but past two seconds of awake time, silence stands in, up to real time.
  const auto gap = timeline.tick({6'000'000, 2'300'000}, true);
  EXPECT_EQ(timeline.placed(), timeline.dueAt(6'000'000));
  EXPECT_GT(gap.silence, 0u);
  // No stream at all: silence at every tick.
  timeline.newStream();
  EXPECT_EQ(timeline.tick({6'020'000, 2'320'000}, false).silence, 320u);
}

// Days of capture: past 24 hours and 2^31 samples the arithmetic still holds.
TEST(Timeline, HoldsPastADayAndPastTwoToTheThirtyOneSamples) {
  Timeline timeline;
  const Micros start = 7 * 24 * 3600 * second;  // the machine has been up a week
  timeline.start(start);
  const Micros later = start + 40 * 3600 * second;  // 40 hours on
  EXPECT_EQ(timeline.dueAt(later), 40ull * 3600 * 16000);
  EXPECT_GT(timeline.dueAt(later), 1ull << 31);
  EXPECT_EQ(timeline.tick(at(later), false).silence, 40ull * 3600 * 16000);
}

}  // namespace
}  // namespace quillmere::policy
