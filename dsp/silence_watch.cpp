/*
 * Carries a run of zeros from chunk to chunk by its start alone, so only a chunk's first and last
 * non-zero samples need finding.
 */
#include "dsp/silence_watch.h"

#include <algorithm>

namespace quillmere {

std::vector<SilenceWatch::Change> SilenceWatch::add(std::span<const std::int16_t> samples) {
  std::vector<Change> changes;
  const auto sound = [](std::int16_t s) { return s != 0; };
  const auto first = std::find_if(samples.begin(), samples.end(), sound);
  const std::uint64_t end = position_ + samples.size();
  if (first == samples.end()) {
    if (!zerosFrom_)
      zerosFrom_ = position_;
  } else {
    const std::uint64_t soundAt = position_ + std::uint64_t(first - samples.begin());
    if (!zerosFrom_ && first != samples.begin())
      zerosFrom_ = position_;
    // Zeros long enough, then sound, within what was just shown.
    if (!silent_ && zerosFrom_ && soundAt - *zerosFrom_ >= after_)
      changes.push_back({true, *zerosFrom_});
    // Sound that ends a run shorter than after_ reports nothing.
    if (silent_ || !changes.empty())
      changes.push_back({false, soundAt});
    silent_ = false;
    // Zeros between the first and last sound are passed over: a chunk shorter than the wait cannot
    // hold enough. With end 110 and three trailing zeros, the new run starts at 107.
    const auto last = std::find_if(samples.rbegin(), samples.rend(), sound);
    const std::uint64_t afterLast = end - std::uint64_t(last - samples.rbegin());
    zerosFrom_ = afterLast < end ? std::optional(afterLast) : std::nullopt;
  }
  position_ = end;
  // silent_ keeps a continuing run from being reported twice.
  if (!silent_ && zerosFrom_ && end - *zerosFrom_ >= after_) {
    silent_ = true;
    changes.push_back({true, *zerosFrom_});
  }
  return changes;
}

}  // namespace quillmere
