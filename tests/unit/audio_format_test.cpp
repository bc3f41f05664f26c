/*
 * Checks the rules that PCM formats, deliveries and buffers keep between them. A format turns into
 * a stream description and back, and a description that breaks one rule yields no format. A
 * delivery built on such a description copies its bytes into the buffer list of a PcmBuffer of the
 * same format, and reports a status instead of copying past its data.
 */
#include "audio/audio_format.h"

#include <gtest/gtest.h>

#include "audio/pcm_buffer.h"
#include "audio/sample_buffer.h"

namespace quillmere {
namespace {

TEST(AudioFormat, RoundTripsThroughItsStreamDescription) {
  for (auto type :
       {CommonFormat::int16, CommonFormat::int32, CommonFormat::float32, CommonFormat::float64}) {
    for (bool interleaved : {true, false}) {
      const AudioFormat format(type, 44100, 2, interleaved);
      EXPECT_EQ(AudioFormat::fromStreamDescription(format.streamDescription()), format);
    }
  }
}

TEST(AudioFormat, RefusesWhatIsNotUsablePcm) {
  // Each case below spoils one field of a valid description, so a refusal can come only from that
  // field.
  const auto good = AudioFormat(CommonFormat::float32, 48000, 2, true).streamDescription();
  auto notPcm = good;
  notPcm.formatId = 0x61616320;  // 'aac '
  auto noChannels = good;
  noChannels.channelsPerFrame = 0;
  auto noRate = good;
  noRate.sampleRate = 0;
  auto bigEndian = good;
  bigEndian.formatFlags |= formatFlags::isBigEndian;
  // Starts from an integer format, since the signed flag says nothing about float samples.
  auto unsignedInt = AudioFormat(CommonFormat::int16, 48000, 2, true).streamDescription();
  unsignedInt.formatFlags &= ~formatFlags::isSignedInteger;
  auto twentyFourBit = AudioFormat(CommonFormat::int32, 48000, 2, true).streamDescription();
  twentyFourBit.bitsPerChannel = 24;
  auto padded = good;
  // Two float32 channels fill 8 bytes, so 12 would leave 4 bytes of padding in each frame.
  padded.bytesPerFrame = 12;
  for (const auto& asbd :
       {notPcm, noChannels, noRate, bigEndian, unsignedInt, twentyFourBit, padded}) {
    EXPECT_FALSE(AudioFormat::fromStreamDescription(asbd));
  }
}

TEST(SampleBuffer, CopiesOnlyWhatItHoldsIntoAMatchingList) {
  const AudioFormat format(CommonFormat::int16, 16000, 1, true);
  const std::vector<std::byte> data = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  const SampleBuffer delivery = SampleBuffer::interleaved(format.streamDescription(), data);
  // Four bytes at 2 bytes per mono int16 frame make 2 samples.
  EXPECT_EQ(delivery.numSamples(), 2);

  auto buffer = PcmBuffer::make(format, 2);
  buffer->setFrameLength(2);
  auto list = buffer->mutableAudioBufferList();
  EXPECT_EQ(delivery.copyPcmDataIntoAudioBufferList(0, 2, list), copyPcmDataOk);
  // Byte 3 ends the second sample, so it shows the copy reached the end.
  EXPECT_EQ(buffer->plane(0)[3], std::byte{4});

  // A count beyond the data, or a list of the wrong shape, fails.
  auto list2 = buffer->mutableAudioBufferList();
  EXPECT_NE(delivery.copyPcmDataIntoAudioBufferList(0, 3, list2), copyPcmDataOk);
  AudioBufferList twoPlanes = {list2[0], list2[0]};
  EXPECT_NE(delivery.copyPcmDataIntoAudioBufferList(0, 2, twoPlanes), copyPcmDataOk);
  // Declares 5 samples, 10 bytes, over only 4 bytes of data: the declared count alone must not be
  // believed.
  const SampleBuffer lying(5, FormatDescription{format.streamDescription()}, {data});
  auto list3 = PcmBuffer::make(format, 5)->mutableAudioBufferList();
  EXPECT_NE(lying.copyPcmDataIntoAudioBufferList(0, 5, list3), copyPcmDataOk);
}

TEST(PcmBuffer, RefusesEmptyOrHugeCapacities) {
  const AudioFormat format(CommonFormat::float64, 48000, 8, true);
  EXPECT_FALSE(PcmBuffer::make(format, 0));
  // At 64 bytes a frame this is about 137 GB, far beyond a 32-bit byte count.
  EXPECT_FALSE(PcmBuffer::make(format, 0x7fffffff));
  auto buffer = PcmBuffer::make(format, 10);
  ASSERT_TRUE(buffer);
  // A length past the capacity is clamped to it, 11 to 10.
  buffer->setFrameLength(11);
  EXPECT_EQ(buffer->frameLength(), 10u);
  // Float64 samples have no int16 view, so the list of channel pointers is empty.
  EXPECT_TRUE(buffer->int16ChannelData().empty());
}

}  // namespace
}  // namespace quillmere
