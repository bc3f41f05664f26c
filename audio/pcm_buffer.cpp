/*
 * Allocates sample storage plane by plane and lends it out as a buffer list. make checks the size
 * before the private constructor allocates. The list's entries are filled in only by
 * mutableAudioBufferList, from the frame length at that moment, so set the length before taking
 * the list.
 */
#include "audio/pcm_buffer.h"

#include <algorithm>

namespace quillmere {

namespace {
// A refusal is better than an allocation failure in the middle of the audio path.
constexpr std::size_t maxBytesPerBuffer = std::size_t{1} << 31;
}  // namespace

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (frameCapacity == 0 || format.channelCount() == 0)
    return std::nullopt;
  // Counts all planes together, so the layout does not matter: 480 frames of float32 stereo are
  // 480 * 4 * 2 = 3840 bytes either way.
  const std::size_t total =
      std::size_t{frameCapacity} * format.bytesPerSample() * format.channelCount();
  if (total > maxBytesPerBuffer)
    return std::nullopt;
  return PcmBuffer(format, frameCapacity);
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  planes_.resize(format.bufferCount());
  for (auto& plane : planes_)
    plane.resize(std::size_t{frameCapacity} * format.bytesPerFrameInBuffer());
  list_.resize(planes_.size());
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
  frameLength_ = std::min(frames, frameCapacity_);
}

AudioBufferList& PcmBuffer::mutableAudioBufferList() {
  // Pointers are set again every time: a copied buffer has storage of its own.
  const auto channelsPerBuffer = format_.isInterleaved() ? format_.channelCount() : 1u;
  // Zero until setFrameLength has been called, since a new buffer has no valid frames.
  const auto bytes = static_cast<std::uint32_t>(frameLength_ * format_.bytesPerFrameInBuffer());
  for (std::size_t i = 0; i < planes_.size(); ++i)
    list_[i] = {channelsPerBuffer, bytes, planes_[i].data()};
  return list_;
}

std::vector<std::int16_t*> PcmBuffer::int16ChannelData() {
  std::vector<std::int16_t*> channels;
  if (format_.commonFormat() != CommonFormat::int16)
    return channels;
  for (auto& plane : planes_)
    channels.push_back(reinterpret_cast<std::int16_t*>(plane.data()));
  return channels;
}

}  // namespace quillmere
