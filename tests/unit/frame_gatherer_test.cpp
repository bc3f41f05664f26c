// Frames of 10 to 50 ms out of deliveries of any size, in order, nothing added or lost.
#include <gtest/gtest.h>

#include <numeric>

#include "dsp/frame_gatherer.h"

namespace quillmere {
namespace {

TEST(FrameGatherer, EverySizeComesOutInWholeFramesInOrder) {
  const struct {
    const char* what;
    std::vector<std::size_t> deliveries;  // samples at 16 kHz
    std::vector<std::size_t> frames;      // what comes out
    std::size_t rest;                     // left for the end of the run
  } cases[] = {
      {"20 ms at a time: as they come", {320, 320, 320}, {320, 320, 320}, 0},
      {"PipeWire's 21.3 ms", {341, 341}, {341, 341}, 0},
      {"a few bytes at a time: gathered to 10 ms", std::vector<std::size_t>(100, 2), {160}, 40},
      {"under 10 ms, then enough", {100, 100, 500}, {200, 500}, 0},
      {"one 50 ms block: whole", {800}, {800}, 0},
      {"a 100 ms block: 20 ms frames, the last taking what is left",
       {1600},
       {320, 320, 320, 640},
       0},
      {"a 51 ms block", {816}, {320, 496}, 0},
      {"a 2 s block",
       {32000},
       [] {
         // 98 frames of 320 samples are 31360, and the 640 left of the 32000 go out as one frame,
         // as at the end of the 100 ms block.
         std::vector<std::size_t> frames(98, 320);
         frames.push_back(640);
         return frames;
       }(),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new gatherer for each case, so samples left waiting by one cannot lengthen the first frame
    // of the next.
    FrameGatherer gatherer(16000);
    std::vector<std::int16_t> in, out;
    std::vector<std::size_t> frames;
    std::int16_t counter = 0;
    for (const std::size_t n : c.deliveries) {
      std::vector<std::int16_t> delivery(n);
      std::iota(delivery.begin(), delivery.end(), counter);
      // The ramp runs on across deliveries. The longest case has 32000 samples, which fits in 16
      // bits, so no value repeats within a case and a lost, doubled or swapped sample shows in the
      // final comparison.
      counter = std::int16_t(counter + n);
      in.insert(in.end(), delivery.begin(), delivery.end());
      gatherer.add(delivery);
      // Emptied after each delivery, since one long block gives several frames and a short one may
      // give none.
      while (auto frame = gatherer.next()) {
        EXPECT_GE(frame->size(), gatherer.shortest());
        EXPECT_LE(frame->size(), gatherer.longest());
        frames.push_back(frame->size());
        out.insert(out.end(), frame->begin(), frame->end());
      }
    }
    // What never reached 10 ms comes out here: 100 deliveries of 2 samples give one frame of 160
    // and leave 40. Without it, out would be shorter than in.
    const auto rest = gatherer.rest();
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(rest.size(), c.rest);
    EXPECT_EQ(out, in);
    // The first call handed the remainder over, so a second finds nothing.
    EXPECT_TRUE(gatherer.rest().empty());
  }
}

}  // namespace
}  // namespace quillmere
