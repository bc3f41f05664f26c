#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"

namespace quillmere {

// Describes what a sample buffer holds; audio descriptions carry a stream basic description.
struct FormatDescription {
  std::optional<StreamBasicDescription> streamDescription;
};

inline constexpr int copyPcmDataOk = 0;
inline constexpr int copyPcmDataFailed = -12731;

// One delivery of a capture service: a sample count, a format description and the samples, as
// one plane (interleaved) or a plane per channel. Immutable once made.
class SampleBuffer {
 public:
  SampleBuffer(std::int64_t numSamples, std::optional<FormatDescription> formatDescription,
               std::vector<std::vector<std::byte>> planes);

  // Interleaved samples whose count follows from the data's size.
  static SampleBuffer interleaved(const StreamBasicDescription& asbd, std::vector<std::byte> data);
  // The same over samples it does not own: they must outlive the buffer. Allocates nothing, for
  // deliveries that live only as long as the output's callback.
  static SampleBuffer borrowing(const StreamBasicDescription& asbd,
                                std::span<const std::byte> data);

  std::int64_t numSamples() const { return numSamples_; }
  // Nothing when the buffer carries no format description.
  const FormatDescription* formatDescription() const;

  // Copies frameCount frames from frameOffset into the buffers of the list, which must match the
  // buffer's layout. copyPcmDataOk when every frame was copied, else copyPcmDataFailed.
  int copyPcmDataIntoAudioBufferList(std::int32_t frameOffset, std::int32_t frameCount,
                                     AudioBufferList& list) const;

 private:
  std::span<const std::byte> plane(std::size_t index) const;
  std::size_t planeCount() const { return borrowed_.data() ? 1 : planes_.size(); }

  std::int64_t numSamples_;
  std::optional<FormatDescription> formatDescription_;
  std::vector<std::vector<std::byte>> planes_;
  std::span<const std::byte> borrowed_;  // the one plane, when the buffer borrows it
};

}  // namespace quillmere
