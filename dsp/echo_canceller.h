#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quillmere {

// Removes from the microphone (the near end) the echo of what the speakers played (the far end),
// both 16 kHz mono int16 in 10 ms frames of 160 samples: for each moment the far end's frame
// first (silence when nothing plays), then the near end's. It is libwebrtc-audio-processing's full
// echo canceller (extended filter, delay-agnostic) after a high-pass filter; there is no gain
// control, so the near end keeps its level. One thread drives it; nothing is allocated per frame.
class EchoCanceller {
 public:
  static constexpr std::size_t frameSamples = 160;  // 10 ms at 16 kHz
  // Known delays beyond this count as this.
  static constexpr int maxKnownDelayMs = 1000;

  enum class NoiseSuppression { off, on };

  // Throws Error when the library cannot be set up.
  explicit EchoCanceller(int knownDelayMs = 0, NoiseSuppression noise = NoiseSuppression::off);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // The reference: what the speakers play at this moment. Read only.
  void analyzeFarEnd(std::span<const std::int16_t, frameSamples> far);
  // The microphone's frame of the same moment, cleaned in place. It comes out 112 samples (7 ms)
  // later than it went in, the canceller's own buffering. A frame the library fails on passes
  // unchanged and not delayed.
  void processNearEnd(std::span<std::int16_t, frameSamples> near);
  // How long after the far end its echo reaches the near end, as far as the caller knows;
  // negative counts as 0. It may be 25 ms too long or 90 ms too short. With 0 the canceller
  // handles echoes 12 to 135 ms late from the start, and finds others up to about 500 ms only
  // after 15 s. Takes effect with the next far-end frame.
  void setKnownDelay(int ms);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmere
