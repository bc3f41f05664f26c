/*
 * Converts interleaved float audio between two sample rates by driving one libsoxr stream, whose
 * handle lives exactly as long as the object. A factory checks the rates and creates the handle,
 * process() feeds input and grows the caller's vector by what comes out, and flush() drains the
 * rest and resets the stream.
 */
#include "dsp/resampler.h"

#include <soxr.h>

#include <cmath>

namespace quillmere {

std::unique_ptr<Resampler> Resampler::make(double inRate, double outRate, unsigned channels) {
  // Written as a negated comparison so that a NaN rate is refused too.
  if (!(inRate > 0) || !(outRate > 0) || channels == 0)
    return nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // High quality: about -120 dB outside the band, linear phase (the phase is part of the recipe).
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_LINEAR_PHASE, 0);
  // One thread: the caller's. The audio path must not grow a thread pool of its own.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t handle = soxr_create(inRate, outRate, channels, &error, &io, &quality, &runtime);
  if (error || !handle) {
    soxr_delete(handle);
    return nullptr;
  }
  return std::unique_ptr<Resampler>(new Resampler(handle, outRate / inRate, channels));
}

Resampler::Resampler(soxr* handle, double ratio, unsigned channels)
    : handle_(handle), ratio_(ratio), channels_(channels) {}

Resampler::~Resampler() {
  soxr_delete(handle_);
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  std::size_t frames = in.size() / channels_;
  const float* src = in.data();
  while (frames > 0) {
    // Room for the expected output plus 64 frames of slack: 160 frames at ratio 3 get 480 + 64 =
    // 544. The resize after the call cuts off what was not filled.
    const std::size_t room = std::size_t(std::ceil(double(frames) * ratio_)) + 64;
    const std::size_t start = out.size();
    out.resize(start + room * channels_);
    std::size_t used = 0, made = 0;
    soxr_process(handle_, src, frames, &used, out.data() + start, room, &made);
    out.resize(start + made * channels_);
    // No input taken and no output made means another pass would change nothing, so the loop would
    // never end.
    if (used == 0 && made == 0)
      break;
    src += used * channels_;
    frames -= used;
  }
}

void Resampler::flush(std::vector<float>& out) {
  for (;;) {
    constexpr std::size_t room = 256;
    const std::size_t start = out.size();
    out.resize(start + room * channels_);
    std::size_t made = 0;
    // Null input tells libsoxr the signal has ended, so it releases what its filter holds, up to
    // 256 frames a call.
    soxr_process(handle_, nullptr, 0, nullptr, out.data() + start, room, &made);
    out.resize(start + made * channels_);
    if (made == 0)
      break;
  }
  soxr_clear(handle_);
}

}  // namespace quillmere
