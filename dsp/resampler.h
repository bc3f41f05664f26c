#pragma once

#include <memory>
#include <span>
#include <vector>

struct soxr;

namespace quillmere {

// A band-limited sample-rate converter for interleaved float samples (libsoxr, high quality,
// linear phase), for signals converted at once rather than live.
// State carries from one process() call to the next, so a stream can be fed in any chunks.
class Resampler {
 public:
  // Nothing when libsoxr refuses the rates or channel count.
  static std::unique_ptr<Resampler> make(double inRate, double outRate, unsigned channels);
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
