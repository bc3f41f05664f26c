#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/high_pass_filter.h"

namespace quillmere {

// Holds the echo's path still for the cancellers when it drifts. An echo heard through another
// clock than the speakers' (a resampler that steers its rate, a second sound card followed by
// estimate) comes a little later or earlier all the time: a fraction of a sample a second is
// enough to keep a canceller from ever settling below 30 dB. This finds where the echo's
// strongest path lies, to a fraction of a sample, by cross-correlating the far end with the
// microphone around the delay estimate, and moves the far end the cancellers get by as much as
// the path moved since it was first found: a band-limited read between samples, at a rate that
// follows the path's. A path that stays put is never touched: the far end then comes out exactly
// as it went in, `latencySamples` later. Pure: 10 ms frames in, a frame out.
class EchoPathFollower {
 public:
  static constexpr std::size_t frameSamples = 160;  // 10 ms at 16 kHz
  // The far end comes out this much later than it went in (and this much more when the path has
  // grown longer): the read between samples needs 2 ms of the far end after it, and a path that
  // grows shorter the 2 ms left.
  static constexpr std::size_t latencySamples = 64;

  EchoPathFollower();

  // The far end of one moment; returns the far end for the cancellers of the same moment.
  std::span<const std::int16_t, frameSamples> reference(
      std::span<const std::int16_t, frameSamples> far);
  // The microphone of the same moment, high-passed, and the echo's delay behind what reference()
  // gave, once estimated.
  void observe(std::span<const std::int16_t, frameSamples> near, std::optional<int> delayMs);

  // How far, in samples, the far end is moved beyond `latencySamples` now.
  double shift() const { return shift_; }
  // How fast the path drifts, in samples per sample, once measured.
  std::optional<double> drift() const { return drift_; }
  // Where the path lay behind what reference() gives when it was found (and where the far end
  // is moved to keep it), in samples.
  std::optional<double> anchor() const { return anchor_; }

 private:
  enum class Phase { waiting, finding, following };
  void startFinding(int delayMs);
  // Adds the microphone's frame that began at sample `first` to the block.
  void measure(std::uint64_t first, std::span<const std::int16_t, frameSamples> near);
  void endBlock();
  // A measure, at sample time `at`: where the path lies behind the far end as it came in, and
  // behind what went out. False when it is too far from where the path should be to be taken.
  bool track(double at, double position, double behindOut);
  void steer();

  // The far end as it came in, and as it went out (high-passed), by absolute sample index.
  std::vector<std::int16_t> in_;
  std::vector<std::int16_t> out_;
  HighPassFilter farHighPass_;
  std::uint64_t frames_ = 0;
  std::uint64_t soundUntil_ = 0;  // one past the newest far-end sample with sound in it
  // The microphone's last two seconds, by absolute sample index, until a delay is first
  // estimated.
  static constexpr std::size_t nearLength = 32000;
  std::vector<std::int16_t> nearPast_;
  // Where the read was for each of the last frames that went out: over the longest delay, for
  // microphone frames up to two seconds old.
  std::array<double, 320> shifts_{};
  std::array<std::int16_t, frameSamples> frame_{};
  // Scratch: the far end one frame's read needs, and what went out over the lags looked at.
  std::array<float, frameSamples + 63> window_{};
  std::vector<float> past_;

  Phase phase_ = Phase::waiting;
  int estimateMs_ = 0;
  // The lags the far end and microphone are compared at, and their sums over the block.
  int firstLag_ = 0;
  std::vector<double> sums_;
  double farEnergy_ = 0, nearEnergy_ = 0;
  std::size_t blockFrames_ = 0;
  std::size_t unclearBlocks_ = 0;
  double blockAt_ = 0, blockShift_ = 0;
  std::optional<double> anchor_;  // where the path lay, behind what went out, when first found
  // Where the path lies behind the far end as it came in, as of the last measure, and its rate.
  double position_ = 0;
  double measuredAt_ = 0;
  std::size_t measures_ = 0;  // taken since the path was found
  std::optional<double> drift_;

  double shift_ = 0;    // where the read is now
  bool moved_ = false;  // the read has left whole samples
};

}  // namespace quillmere
