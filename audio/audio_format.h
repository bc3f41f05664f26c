#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillmere {

// Sample types, numbered as the platform's common formats are.
enum class CommonFormat : int { float32 = 1, float64 = 2, int16 = 3, int32 = 4 };

inline constexpr std::uint32_t linearPcmFormatId = 0x6c70636d;  // 'lpcm'

// Bits of StreamBasicDescription::formatFlags.
namespace formatFlags {
inline constexpr std::uint32_t isFloat = 1u << 0;
inline constexpr std::uint32_t isBigEndian = 1u << 1;
inline constexpr std::uint32_t isSignedInteger = 1u << 2;
inline constexpr std::uint32_t isPacked = 1u << 3;
inline constexpr std::uint32_t isNonInterleaved = 1u << 5;
}  // namespace formatFlags

// How a capture service describes the samples of a buffer. For non-interleaved audio the byte
// and frame sizes describe one channel.
struct StreamBasicDescription {
  double sampleRate = 0;
  std::uint32_t formatId = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
};

// A PCM format: sample type, rate, channel count and layout. Immutable value.
class AudioFormat {
 public:
  AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
              bool interleaved);

  // The format that a description names, or nothing when it is not native-endian linear PCM of
  // a supported sample type, or has no channels or no rate.
  static std::optional<AudioFormat> fromStreamDescription(const StreamBasicDescription& asbd);

  CommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }
  bool isInterleaved() const { return interleaved_; }

  std::size_t bytesPerSample() const;
  // Bytes of one frame in one buffer of the buffer list: all channels when interleaved.
  std::size_t bytesPerFrameInBuffer() const;
  // Buffers in a buffer list of this format: 1 when interleaved, else one per channel.
  std::uint32_t bufferCount() const { return interleaved_ ? 1 : channelCount_; }

  StreamBasicDescription streamDescription() const;

  bool operator==(const AudioFormat&) const = default;

 private:
  CommonFormat commonFormat_;
  double sampleRate_;
  std::uint32_t channelCount_;
  bool interleaved_;
};

}  // namespace quillmere
