/*
 * Turns PCM pulled from a provider into another format, one whole input at a time. make() turns
 * away format pairs it cannot serve; convert() then loops, mixing each input to float at the
 * output's channel count, resampling if the rates differ, and storing the result after what is
 * already written.
 */
#include "dsp/audio_converter.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "dsp/sample_conversion.h"

namespace quillmere {

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from,
                                                     const AudioFormat& to) {
  const auto usableRate = [](double rate) { return rate > 0 && std::isfinite(rate); };
  if (!usableRate(from.sampleRate()) || !usableRate(to.sampleRate()))
    return nullptr;
  // With the next check this keeps the output's channel count above zero, and convert() divides by
  // it.
  if (from.channelCount() == 0)
    return nullptr;
  if (to.channelCount() != 1 && to.channelCount() != from.channelCount())
    return nullptr;

  std::unique_ptr<Resampler> resampler;
  if (from.sampleRate() != to.sampleRate()) {
    // Built for the output's channels, since convert() mixes before it resamples.
    resampler = Resampler::make(from.sampleRate(), to.sampleRate(), to.channelCount());
    if (!resampler)
      return nullptr;
  }
  return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, std::move(resampler)));
}

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to,
                               std::unique_ptr<Resampler> resampler)
    : from_(from), to_(to), resampler_(std::move(resampler)) {}

ConverterOutputStatus AudioConverter::convert(PcmBuffer& out, const InputProvider& provider) {
  if (out.format() != to_)
    return ConverterOutputStatus::error;
  const std::uint32_t channels = to_.channelCount();
  std::uint32_t written = 0;
  out.setFrameLength(0);

  while (written < out.frameCapacity()) {
    // Rounded up so a fraction still asks for a frame: 480 frames left at 16 kHz from 48 kHz ask
    // for 1440. The cap keeps the cast within 32 bits.
    const double wanted =
        std::ceil(double(out.frameCapacity() - written) * from_.sampleRate() / to_.sampleRate());
    ConverterInputStatus status = ConverterInputStatus::noDataNow;
    const PcmBuffer* input = provider(std::uint32_t(std::min(wanted, 4294967295.0)), status);
    // Frames stored by earlier rounds stay in `out`, counted by its frame length.
    if (status == ConverterInputStatus::endOfStream)
      return ConverterOutputStatus::endOfStream;
    if (status != ConverterInputStatus::haveData)
      return ConverterOutputStatus::inputRanDry;
    if (!input || input->format() != from_)
      return ConverterOutputStatus::error;

    mixed_.clear();
    appendAsFloat(*input, channels, mixed_);
    std::span<const float> converted = mixed_;
    if (resampler_) {
      resampled_.clear();
      resampler_->process(mixed_, resampled_);
      resampler_->flush(resampled_);
      converted = resampled_;
    }
    // Samples to frames, cut to the room left: 960 stereo samples are 480 frames, and with room
    // for 100 the other 380 are dropped.
    const auto frames =
        std::min<std::size_t>(converted.size() / channels, out.frameCapacity() - written);
    storeFromFloat(converted.first(frames * channels), out, written);
    written += std::uint32_t(frames);
    out.setFrameLength(written);
  }
  return ConverterOutputStatus::haveData;
}

}  // namespace quillmere
