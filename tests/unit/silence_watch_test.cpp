// When a source is digital silence for long enough, and when it has sound again, by the sample
// each took effect at, however the samples are cut into chunks.
#include "dsp/silence_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere {
namespace {

using Changes = std::vector<SilenceWatch::Change>;

// Runs of sound (true) and zeros of the given lengths, shown in chunks of `chunk` samples (a
// source's frames, far shorter than the 100 samples that count here).
Changes watch(std::vector<std::pair<bool, std::size_t>> runs, std::size_t chunk) {
  std::vector<std::int16_t> samples;
  for (const auto& [sound, length] : runs)
    samples.insert(samples.end(), length, sound ? std::int16_t(3) : std::int16_t(0));
  SilenceWatch silence(100);
  Changes all;
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    const auto piece = std::span(samples).subspan(at, std::min(chunk, samples.size() - at));
    for (const auto& change : silence.add(piece))
      all.push_back(change);
  }
  EXPECT_EQ(silence.position(), samples.size());
  return all;
}

TEST(SilenceWatch, SaysWhereZerosBeganAndWhereSoundCameBack) {
  const struct {
    const char* what;
    std::vector<std::pair<bool, std::size_t>> runs;
    Changes expected;
  } cases[] = {
      {"sound throughout", {{true, 500}}, {}},
      {"zeros too short to count", {{true, 50}, {false, 99}, {true, 50}}, {}},
      {"zeros from the start", {{false, 100}, {true, 10}}, {{true, 0}, {false, 100}}},
      {"muted, then back", {{true, 37}, {false, 250}, {true, 5}}, {{true, 37}, {false, 287}}},
      {"muted to the end", {{true, 10}, {false, 300}}, {{true, 10}}},
      {"twice",
       {{false, 120}, {true, 1}, {false, 130}, {true, 1}},
       {{true, 0}, {false, 120}, {true, 121}, {false, 251}}},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {1, 7, 50}) {
      SCOPED_TRACE(std::string(c.what) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(watch(c.runs, chunk), c.expected);
    }
  }
}

}  // namespace
}  // namespace quillmere
