#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere {

// Tells when a source has delivered nothing but digital zeros for a while (a muted microphone, a
// broken route: a device that hears a quiet room still delivers noise), and when it delivers
// sound again, each by the sample it took effect at: where the zeros began, where the sound
// came back. Counts every sample it is shown, so its count is the source's clock. Pure.
class SilenceWatch {
 public:
  explicit SilenceWatch(std::uint64_t after) : after_(after) {}

  struct Change {
    bool silent;
    std::uint64_t sample;
    bool operator==(const Change&) const = default;
  };
  // The source's next samples, in chunks shorter than the wait; what changed within them
  // (usually nothing).
  std::vector<Change> add(std::span<const std::int16_t> samples);

  std::uint64_t position() const { return position_; }
  bool silent() const { return silent_; }

 private:
  std::uint64_t after_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> zerosFrom_;
  bool silent_ = false;
};

}  // namespace quillmere
