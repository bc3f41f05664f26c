#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_format.h"

namespace quillmere {

// One buffer of a buffer list: a view of a PcmBuffer's storage for one plane.
struct AudioBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  std::byte* data = nullptr;
};
using AudioBufferList = std::vector<AudioBuffer>;

// PCM samples in one format, with room for frameCapacity frames of which frameLength are valid.
// Interleaved formats keep one plane, non-interleaved ones a plane per channel.
class PcmBuffer {
 public:
  // An empty buffer, or nothing when the capacity is 0 or the storage would be unreasonably large.
  static std::optional<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames);

  // The storage as a buffer list whose byte sizes describe frameLength frames. The list belongs
  // to the buffer and is refreshed by each call, so taking it allocates nothing.
  AudioBufferList& mutableAudioBufferList();

  // Raw plane access: one plane when interleaved, else plane c holds channel c.
  std::span<std::byte> plane(std::uint32_t index) { return planes_[index]; }
  std::span<const std::byte> plane(std::uint32_t index) const { return planes_[index]; }

  // Samples of an int16 buffer: one pointer per channel when non-interleaved; one pointer to the
  // interleaved samples otherwise. Empty for other sample types.
  std::vector<std::int16_t*> int16ChannelData();

 private:
  PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

  AudioFormat format_;
  std::uint32_t frameCapacity_;
  std::uint32_t frameLength_ = 0;
  std::vector<std::vector<std::byte>> planes_;
  AudioBufferList list_;
};

}  // namespace quillmere
