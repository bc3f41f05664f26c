/*
 * Translates between a raw stream description and AudioFormat, the value that buffers are sized
 * from. fromStreamDescription refuses what the four sample types cannot express, builds a
 * candidate format and then holds the description's own frame size against it. The two byte-size
 * methods serve that check as well as streamDescription, which goes the opposite way.
 */
#include "audio/audio_format.h"

#include <bit>
#include <cmath>

namespace quillmere {

namespace {

// The float flag is tested first, so it wins when the signed integer flag is set too. Unsigned
// integers and other widths, such as 24 bits, yield nothing.
std::optional<CommonFormat> commonFormatOf(std::uint32_t flags, std::uint32_t bits) {
  if (flags & formatFlags::isFloat) {
    if (bits == 32)
      return CommonFormat::float32;
    if (bits == 64)
      return CommonFormat::float64;
    return std::nullopt;
  }
  if (!(flags & formatFlags::isSignedInteger))
    return std::nullopt;
  if (bits == 16)
    return CommonFormat::int16;
  if (bits == 32)
    return CommonFormat::int32;
  return std::nullopt;
}

}  // namespace

AudioFormat::AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                         bool interleaved)
    : commonFormat_(commonFormat),
      sampleRate_(sampleRate),
      channelCount_(channelCount),
      interleaved_(interleaved) {}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const StreamBasicDescription& asbd) {
  if (asbd.formatId != linearPcmFormatId)
    return std::nullopt;
  // Written as !(rate > 0) so that NaN is refused along with zero and negative rates; infinity
  // needs the separate test.
  if (asbd.channelsPerFrame == 0 || !(asbd.sampleRate > 0) || !std::isfinite(asbd.sampleRate)) {
    return std::nullopt;
  }
  const bool bigEndian = (asbd.formatFlags & formatFlags::isBigEndian) != 0;
  if (bigEndian != (std::endian::native == std::endian::big))
    return std::nullopt;
  const auto common = commonFormatOf(asbd.formatFlags, asbd.bitsPerChannel);
  if (!common)
    return std::nullopt;

  const bool interleaved = !(asbd.formatFlags & formatFlags::isNonInterleaved);
  // Built before the last checks because it supplies the frame size to expect: for int16 stereo, 4
  // bytes interleaved but 2 non-interleaved.
  AudioFormat format(*common, asbd.sampleRate, asbd.channelsPerFrame, interleaved);
  // Padded or oddly packed samples are not a layout the buffers can hold.
  if (asbd.bytesPerFrame != format.bytesPerFrameInBuffer())
    return std::nullopt;
  // Both 0 and 1 frames per packet pass.
  if (asbd.framesPerPacket > 1)
    return std::nullopt;
  return format;
}

std::size_t AudioFormat::bytesPerSample() const {
  switch (commonFormat_) {
    case CommonFormat::int16:
      return 2;
    case CommonFormat::int32:
    case CommonFormat::float32:
      return 4;
    case CommonFormat::float64:
      return 8;
  }
  // Reached only by a value outside the enum.
  return 0;
}

std::size_t AudioFormat::bytesPerFrameInBuffer() const {
  return interleaved_ ? bytesPerSample() * channelCount_ : bytesPerSample();
}

StreamBasicDescription AudioFormat::streamDescription() const {
  StreamBasicDescription asbd;
  asbd.sampleRate = sampleRate_;
  asbd.formatId = linearPcmFormatId;
  const bool isFloat =
      commonFormat_ == CommonFormat::float32 || commonFormat_ == CommonFormat::float64;
  asbd.formatFlags = (isFloat ? formatFlags::isFloat : formatFlags::isSignedInteger) |
                     formatFlags::isPacked | (interleaved_ ? 0u : formatFlags::isNonInterleaved) |
                     (std::endian::native == std::endian::big ? formatFlags::isBigEndian : 0u);
  asbd.bytesPerFrame = static_cast<std::uint32_t>(bytesPerFrameInBuffer());
  asbd.bytesPerPacket = asbd.bytesPerFrame;
  asbd.framesPerPacket = 1;
  asbd.channelsPerFrame = channelCount_;
  asbd.bitsPerChannel = static_cast<std::uint32_t>(bytesPerSample() * 8);
  return asbd;
}

}  // namespace quillmere
