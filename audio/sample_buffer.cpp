/*
 * Holds one delivery of samples, owned or borrowed, and copies ranges of frames out of it into a
 * caller's buffer list. The factories derive the frame count from the data's size, while the
 * constructor takes the count as given. The copy therefore checks the count against the real plane
 * sizes before it reads.
 */
#include "audio/sample_buffer.h"

#include <cstring>
#include <utility>

namespace quillmere {

SampleBuffer::SampleBuffer(std::int64_t numSamples,
                           std::optional<FormatDescription> formatDescription,
                           std::vector<std::vector<std::byte>> planes)
    : numSamples_(numSamples),
      formatDescription_(std::move(formatDescription)),
      planes_(std::move(planes)) {}

SampleBuffer SampleBuffer::interleaved(const StreamBasicDescription& asbd,
                                       std::vector<std::byte> data) {
  // Rounds down, so a trailing partial frame is not counted: 10 bytes at 4 per frame make 2
  // frames. A zero frame size gives no frames instead of a division by zero.
  const std::int64_t frames =
      asbd.bytesPerFrame ? std::int64_t(data.size() / asbd.bytesPerFrame) : 0;
  std::vector<std::vector<std::byte>> planes;
  planes.push_back(std::move(data));
  return SampleBuffer(frames, FormatDescription{asbd}, std::move(planes));
}

SampleBuffer SampleBuffer::borrowing(const StreamBasicDescription& asbd,
                                     std::span<const std::byte> data) {
  const std::int64_t frames =
      asbd.bytesPerFrame ? std::int64_t(data.size() / asbd.bytesPerFrame) : 0;
  SampleBuffer buffer(frames, FormatDescription{asbd}, {});
  buffer.borrowed_ = data;
  return buffer;
}

std::span<const std::byte> SampleBuffer::plane(std::size_t index) const {
  // A non-null borrowed pointer selects the borrowed samples, the same test planeCount uses; the
  // two must agree.
  return borrowed_.data() ? borrowed_ : std::span<const std::byte>(planes_[index]);
}

const FormatDescription* SampleBuffer::formatDescription() const {
  return formatDescription_ ? &*formatDescription_ : nullptr;
}

int SampleBuffer::copyPcmDataIntoAudioBufferList(std::int32_t frameOffset, std::int32_t frameCount,
                                                 AudioBufferList& list) const {
  if (!formatDescription_ || !formatDescription_->streamDescription)
    return copyPcmDataFailed;
  // The sum is taken in 64 bits, as two large 32-bit values could overflow.
  if (frameOffset < 0 || frameCount < 0 || frameOffset + std::int64_t{frameCount} > numSamples_) {
    return copyPcmDataFailed;
  }
  if (list.size() != planeCount())
    return copyPcmDataFailed;
  const std::size_t frameBytes = formatDescription_->streamDescription->bytesPerFrame;
  const std::size_t offset = std::size_t(frameOffset) * frameBytes;
  const std::size_t bytes = std::size_t(frameCount) * frameBytes;
  // Checks every plane before the first copy, so a refusal leaves the whole list untouched.
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The data must really hold what the count promises, and the destination must have room.
    if (plane(i).size() < offset + bytes || list[i].dataByteSize < bytes || !list[i].data) {
      return copyPcmDataFailed;
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (bytes)
      std::memcpy(list[i].data, plane(i).data() + offset, bytes);
    // On entry this size is the room available, on success the bytes written.
    list[i].dataByteSize = static_cast<std::uint32_t>(bytes);
  }
  return copyPcmDataOk;
}

}  // namespace quillmere
