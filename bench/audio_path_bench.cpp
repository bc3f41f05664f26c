// What one 10 ms chunk costs on its way from the sound server to standard output.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "platform/pulse/stream_resampler.h"
#include "recorder/convert.h"

namespace {

using namespace quillmere;

std::vector<float> sineFrames(double rate, std::size_t frames, std::uint32_t channels) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / rate));
    for (std::uint32_t c = 0; c < channels; ++c)
      samples.push_back(v);
  }
  return samples;
}

// The capture's resampler: 48 kHz stereo float to 16 kHz mono 16-bit, a 20 ms chunk at a time.
void BM_StreamResampler48kStereo(benchmark::State& state) {
  pulse::StreamResampler resampler(48000, 2, 16000, 1);
  const auto chunk = sineFrames(48000, 960, 2);
  const auto* bytes = reinterpret_cast<const std::byte*>(chunk.data());
  std::vector<std::int16_t> out;
  for (auto _ : state) {
    out.clear();
    resampler.process(std::span(bytes, chunk.size() * sizeof(float)), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 960);
}
BENCHMARK(BM_StreamResampler48kStereo);

// The recorder's per-buffer conversion of what the capture delivers: 16 kHz mono float to int16.
void BM_ConvertChunkToInt16(benchmark::State& state) {
  const AudioFormat from(CommonFormat::float32, 16000, 1, true);
  const AudioFormat to(CommonFormat::int16, 16000, 1, true);
  auto input = PcmBuffer::make(from, 160);
  input->setFrameLength(160);
  const auto samples = sineFrames(16000, 160, 1);
  std::memcpy(input->plane(0).data(), samples.data(), samples.size() * sizeof(float));
  for (auto _ : state) {
    auto out = convertBuffer(*input, from, to);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 160);
}
BENCHMARK(BM_ConvertChunkToInt16);

// A buffer that still needs resampling when it reaches the recorder: a new converter each time.
void BM_ConvertChunkWithResampling(benchmark::State& state) {
  const AudioFormat from(CommonFormat::float32, 48000, 2, true);
  const AudioFormat to(CommonFormat::int16, 16000, 1, true);
  auto input = PcmBuffer::make(from, 480);
  input->setFrameLength(480);
  const auto samples = sineFrames(48000, 480, 2);
  std::memcpy(input->plane(0).data(), samples.data(), samples.size() * sizeof(float));
  for (auto _ : state) {
    auto out = convertBuffer(*input, from, to);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_ConvertChunkWithResampling);

}  // namespace

BENCHMARK_MAIN();
