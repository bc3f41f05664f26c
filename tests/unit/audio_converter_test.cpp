#include "dsp/audio_converter.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <numbers>

#include "recorder/convert.h"
#include "unit/test_helpers.h"

namespace quillmere {
namespace {

using testing::makeSampleBuffer;
using testing::sine;

const AudioFormat int16Mono16k(CommonFormat::int16, 16000, 1, true);

// The buffer the recorder builds from a delivery: every frame copied into a PcmBuffer.
PcmBuffer pcmFrom(const AudioFormat& format, const std::vector<double>& interleaved) {
  const SampleBuffer delivery = makeSampleBuffer(format, interleaved);
  auto buffer = PcmBuffer::make(format, std::uint32_t(delivery.numSamples()));
  buffer->setFrameLength(std::uint32_t(delivery.numSamples()));
  auto list = buffer->mutableAudioBufferList();
  EXPECT_EQ(delivery.copyPcmDataIntoAudioBufferList(0, std::int32_t(delivery.numSamples()), list),
            copyPcmDataOk);
  return std::move(*buffer);
}

std::vector<std::int16_t> samplesOf(PcmBuffer& buffer) {
  const auto* data = buffer.int16ChannelData().at(0);
  return std::vector<std::int16_t>(data, data + buffer.frameLength());
}

struct SampleCase {
  const char* name;
  CommonFormat type;
  std::vector<double> in;
  std::vector<std::int16_t> out;
  // Test names say which case failed; the bytes of the struct would not.
  friend void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }
};

const SampleCase sampleCases[] = {
    {"Float32",
     CommonFormat::float32,
     {0, 1.0, -1.0, 0.5, -0.5, 1.1, -1.1, 1e-6, -1e-6, 0.25, 1 / 65536.0 * 3},
     {0, 32767, -32768, 16384, -16384, 32767, -32768, 0, 0, 8192, 2}},
    {"Float64",
     CommonFormat::float64,
     {0, 1.0, -1.0, 0.5, -0.5, 4.0, -4.0, 0.999},
     {0, 32767, -32768, 16384, -16384, 32767, -32768, 32735}},
    {"Int32",
     CommonFormat::int32,
     {0, 0.999999999, -1.0, 0.5, -0.5, 1 / 32768.0},
     {0, 32767, -32768, 16384, -16384, 1}},
    {"Int16",
     CommonFormat::int16,
     {0, 32767 / 32768.0, -1.0, 0.5, -0.5, 1 / 32768.0},
     {0, 32767, -32768, 16384, -16384, 1}},
};

class SampleTypes : public ::testing::TestWithParam<SampleCase> {};

// Equal rates: only the sample type changes, rounded and clipped, with no resampler made.
TEST_P(SampleTypes, ConvertToInt16RoundingAndClipping) {
  const SampleCase& c = GetParam();
  const AudioFormat from(c.type, 16000, 1, true);
  EXPECT_FALSE(AudioConverter::make(from, int16Mono16k)->resamples());
  PcmBuffer input = pcmFrom(from, c.in);
  auto output = convertBuffer(input, from, int16Mono16k);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->frameCapacity(), c.in.size() + 1);
  EXPECT_EQ(samplesOf(*output), c.out);
}

INSTANTIATE_TEST_SUITE_P(Table, SampleTypes, ::testing::ValuesIn(sampleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioConverter, MixesChannelsToMonoByAveraging) {
  const std::vector<double> frames = {0.5, -0.5, 0.5, 0.25, -1.0, -1.0, 1.0, 1.0};
  const std::vector<std::int16_t> expected = {0, 12288, -32768, 32767};
  const AudioFormat interleaved(CommonFormat::float32, 16000, 2, true);
  PcmBuffer input = pcmFrom(interleaved, frames);
  auto fromInterleaved = convertBuffer(input, interleaved, int16Mono16k);
  EXPECT_EQ(samplesOf(*fromInterleaved), expected);

  // The same frames with a plane per channel.
  const AudioFormat planar(CommonFormat::float32, 16000, 2, false);
  auto split = PcmBuffer::make(planar, 4);
  split->setFrameLength(4);
  for (std::uint32_t c = 0; c < 2; ++c) {
    auto* plane = reinterpret_cast<float*>(split->plane(c).data());
    for (std::size_t f = 0; f < 4; ++f)
      plane[f] = float(frames[f * 2 + c]);
  }
  auto fromPlanes = convertBuffer(*split, planar, int16Mono16k);
  EXPECT_EQ(samplesOf(*fromPlanes), expected);

  // Six channels average too.
  const AudioFormat surround(CommonFormat::int16, 16000, 6, true);
  PcmBuffer six = pcmFrom(surround, {0.5, 0.5, 0.5, -0.5, 0, 0});
  auto fromSix = convertBuffer(six, surround, int16Mono16k);
  EXPECT_EQ(samplesOf(*fromSix), std::vector<std::int16_t>{5461});
}

// Every rate the capture may run at, in chunk sizes the server may deliver: the output fits the
// capacity truncate(n * 16000 / rate + 1) and holds the frames the input lasted.
TEST(AudioConverter, ResamplesEveryRateWithinCapacity) {
  for (const double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0}) {
    for (const std::size_t frames : {1u, 7u, 160u, 441u, 480u, 1024u, 4096u}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << frames << " frames");
      const AudioFormat from(CommonFormat::float32, rate, 2, true);
      PcmBuffer input = pcmFrom(from, sine(440, rate, frames, 0.5, 2));
      auto output = convertBuffer(input, from, int16Mono16k);
      ASSERT_TRUE(output);
      const double exact = double(frames) * 16000.0 / rate;
      EXPECT_EQ(output->frameCapacity(), std::uint32_t(exact + 1.0));
      EXPECT_LE(output->frameLength(), output->frameCapacity());
      EXPECT_NEAR(double(output->frameLength()), exact, 1.0);
    }
  }
  // The worked examples: 1024 at 48 kHz, 441 at 44.1 kHz, 1024 at 16 kHz.
  const AudioFormat f48(CommonFormat::float32, 48000, 1, true);
  PcmBuffer in48 = pcmFrom(f48, sine(440, 48000, 1024, 0.5));
  EXPECT_EQ(convertBuffer(in48, f48, int16Mono16k)->frameCapacity(), 342u);
  const AudioFormat f44(CommonFormat::float32, 44100, 1, true);
  PcmBuffer in44 = pcmFrom(f44, sine(440, 44100, 441, 0.5));
  EXPECT_EQ(convertBuffer(in44, f44, int16Mono16k)->frameCapacity(), 161u);
}

TEST(AudioConverter, AsksTheProviderAgainAndStopsOnNoDataNow) {
  const AudioFormat from(CommonFormat::float32, 48000, 1, true);
  PcmBuffer input = pcmFrom(from, sine(440, 48000, 480, 0.5));
  auto converter = AudioConverter::make(from, int16Mono16k);
  auto output = PcmBuffer::make(int16Mono16k, 161);
  std::vector<ConverterInputStatus> answers;
  const auto status =
      converter->convert(*output, [&](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
        s = answers.empty() ? ConverterInputStatus::haveData : ConverterInputStatus::noDataNow;
        answers.push_back(s);
        return answers.size() == 1 ? &input : nullptr;
      });
  EXPECT_EQ(status, ConverterOutputStatus::inputRanDry);
  EXPECT_EQ(answers.size(), 2u);           // a second request came, and was told "no data now"
  EXPECT_EQ(output->frameLength(), 160u);  // everything it was given, nothing held back

  // A full output ends the call without another request; end of stream is passed on.
  auto small = PcmBuffer::make(int16Mono16k, 100);
  int requests = 0;
  EXPECT_EQ(converter->convert(*small,
                               [&](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
                                 ++requests;
                                 s = ConverterInputStatus::haveData;
                                 return &input;
                               }),
            ConverterOutputStatus::haveData);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(small->frameLength(), 100u);
  EXPECT_EQ(converter->convert(*small,
                               [](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
                                 s = ConverterInputStatus::endOfStream;
                                 return nullptr;
                               }),
            ConverterOutputStatus::endOfStream);
  // Input in the wrong format is an error.
  PcmBuffer wrong = pcmFrom(int16Mono16k, {0.1});
  EXPECT_EQ(converter->convert(*small,
                               [&](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
                                 s = ConverterInputStatus::haveData;
                                 return &wrong;
                               }),
            ConverterOutputStatus::error);
}

TEST(AudioConverter, RefusesWhatItCannotConvert) {
  const AudioFormat stereo(CommonFormat::float32, 48000, 2, true);
  EXPECT_FALSE(AudioConverter::make(stereo, AudioFormat(CommonFormat::int16, 16000, 3, true)));
  EXPECT_FALSE(AudioConverter::make(AudioFormat(CommonFormat::float32, 0, 1, true), int16Mono16k));
  EXPECT_TRUE(AudioConverter::make(stereo, AudioFormat(CommonFormat::int16, 16000, 2, true)));
}

// Largest deviation from an ideal sine of the given frequency and amplitude at 16 kHz, over
// samples [from, to), after fitting the sine's phase.
double worstDeviation(const std::vector<double>& samples, double frequency, std::size_t from,
                      std::size_t to) {
  double s = 0, c = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2 * std::numbers::pi * frequency * double(i) / 16000.0;
    s += samples[i] * std::sin(w);
    c += samples[i] * std::cos(w);
  }
  const double n = double(to - from) / 2;
  s /= n;
  c /= n;
  double worst = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2 * std::numbers::pi * frequency * double(i) / 16000.0;
    worst = std::max(worst, std::abs(samples[i] - (s * std::sin(w) + c * std::cos(w))));
  }
  return worst;
}

// A pure sine at 48 kHz comes out as a pure sine at 16 kHz: away from the buffer's two ends, no
// sample strays by more than rounding from the ideal.
TEST(AudioConverter, PureSineStaysPure) {
  const AudioFormat from(CommonFormat::float32, 48000, 2, true);
  PcmBuffer input = pcmFrom(from, sine(1000, 48000, 48000, 0.5, 2));
  auto output = convertBuffer(input, from, int16Mono16k);
  ASSERT_EQ(output->frameLength(), 16000u);
  std::vector<double> samples;
  for (auto v : samplesOf(*output))
    samples.push_back(v);
  EXPECT_LE(worstDeviation(samples, 1000, 500, 15500), 1.0);
}

}  // namespace
}  // namespace quillmere
