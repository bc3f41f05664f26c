#pragma once

#include <memory>
#include <span>
#include <vector>

struct soxr;

namespace quillmere {

// A band-limited sample-rate converter for interleaved float samples (libsoxr, high quality).
// State carries from one process() call to the next, so a stream can be fed in any chunks.
class Resampler {
 public:
  // Linear phase keeps a waveform's shape and suits a signal converted at once; minimum phase
  // has the same band and rejection with a fraction of the delay, for live streams.
  enum class Phase { linear, minimum };

  // Nothing when libsoxr refuses the rates or channel count.
  static std::unique_ptr<Resampler> make(double inRate, double outRate, unsigned channels,
                                         Phase phase = Phase::linear);
  ~Resampler();

  // Appends to `out` every frame the input makes available now; the filter keeps a short tail.
  void process(std::span<const float> in, std::vector<float>& out);
  // Ends the signal: appends the held-back tail and makes the resampler ready for a fresh one.
  void flush(std::vector<float>& out);

 private:
  Resampler(soxr* handle, double ratio, unsigned channels);

  soxr* handle_;
  double ratio_;
  unsigned channels_;
};

}  // namespace quillmere
