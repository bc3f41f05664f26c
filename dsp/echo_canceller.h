#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quillmere {

// Removes from the microphone (the near end) the echo of what the speakers played (the far end),
// both 16 kHz mono int16 in 10 ms frames of 160 samples, one frame of each per moment. It is
// libwebrtc-audio-processing's echo canceller: its filter models 128 ms of the room (the extended
// filter) and reaches echoes 12 to 140 ms later than the far end it is given, so a longer echo
// is reached by holding the far end back. There is no gain control or noise suppression, so a
// voice keeps its level, and no high-pass filter: the caller filters the microphone first.
//
// While the far end has been silent for longer than the filter reaches back, the library is
// spared both calls and the microphone passes through a delay line of the library's own
// length; both calls are skipped together, so the library's alignment holds, and it takes up
// again with the filter it had. One thread drives it; nothing is allocated per frame.
class EchoCanceller {
 public:
  static constexpr std::uint32_t sampleRate = 16000;  // what it works at
  static constexpr std::size_t frameSamples = 160;    // 10 ms at that rate
  // The near end comes out this many samples later than it went in, cancelled or not.
  static constexpr std::size_t latencySamples = 112;
  // The far end is held back by at most this.
  static constexpr int longestHoldMs = 1000;
  // Echoes this long after the far end as given to the library are in its filter's reach.
  static constexpr int reachesFromMs = 12, reachesToMs = 140;
  // A far-end sample this loud (-60 dBFS) or louder is sound.
  static constexpr int soundFrom = 33;
  // The library works in blocks of this many samples.
  static constexpr std::size_t blockSamples = 64;

  enum class Suppression { low, moderate, high };
  enum class Filter { normal, extended };
  struct Settings {
    // Low: with the echo's path held still and placed within the library's blocks, its filter
    // takes the echo 45 dB and more down by itself, and low keeps 1 to 2 dB more of a voice
    // that talks over the echo than moderate (the library's own default) does. High takes much
    // more of that voice.
    Suppression suppression = Suppression::low;
    // Extended: 128 ms of the room. Normal: 48 ms, about half the work.
    Filter filter = Filter::extended;
    // Spares the library while the far end is silent.
    bool skipSilence = true;
    // The library's own search for the echo's delay (for measuring the far end given as it
    // comes, without holds of ours).
    bool delayAgnostic = false;
  };

  // Holds the far end back by `holdMs` and `moreSamples` (under a block of the library's, to
  // place an echo within its blocks). Throws Error when the library cannot be set up.
  explicit EchoCanceller(int holdMs = 0);
  EchoCanceller(int holdMs, Settings settings, std::size_t moreSamples = 0);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // One moment: the far end's frame and the near end's, cleaned into `out` (which may be `near`),
  // `latencySamples` late. A frame the library fails on passes unchanged, as late.
  void process(std::span<const std::int16_t, frameSamples> far,
               std::span<const std::int16_t, frameSamples> near,
               std::span<std::int16_t, frameSamples> out);

  // How far to hold the far end back for an echo `echoDelayMs` late: early in the filter's reach,
  // with the rest of it for the room's tail.
  static int holdFor(int echoDelayMs);
  int heldBackMs() const;
  std::size_t heldBackSamples() const;

  // Frames the library worked on, and frames it was spared.
  std::uint64_t framesCancelled() const;
  std::uint64_t framesSpared() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quillmere
