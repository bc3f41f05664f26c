// What one chunk costs on its way from the sound server to write(2), and whether it allocates:
// the resampler (mix, resample, convert) on the nominal ratio and steered off it, then through
// the recorder and standard output's outlet to a descriptor; and what the echo canceller adds
// per 10 ms frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/echo_canceller.h"
#include "dsp/echo_path_follower.h"
#include "dsp/stream_resampler.h"
#include "recorder/audio_recorder.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Every allocation of the process is counted, so a benchmark can say how many a chunk costs.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace quillmere;

constexpr std::size_t chunkFrames = 960;  // 20 ms at 48 kHz

std::vector<float> sineFrames(double rate, std::size_t frames, std::uint32_t channels) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / rate));
    for (std::uint32_t c = 0; c < channels; ++c)
      samples.push_back(v);
  }
  return samples;
}

// Per chunk, from the counter, once the loop has warmed up.
void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/chunk"] = double(allocations.load() - before) / double(state.iterations());
}

// The resampler on a chunk of 1024 frames of 48 kHz stereo float: at exactly 3:1 (range 0), its
// table of the filter's phases, and steered 20 ppm off (range 1), where it interpolates between
// them.
void BM_Resample(benchmark::State& state) {
  constexpr std::size_t frames = 1024;
  StreamResampler resampler(48000, 2, 16000);
  if (state.range(0) == 1)
    resampler.setRateScale(1.00002);
  const auto chunk = sineFrames(48000, frames, 2);
  std::vector<std::int16_t> converted;
  resampler.process(chunk, converted);  // the first call sizes the scratch buffers
  const long before = allocations.load();
  for (auto _ : state) {
    converted.clear();
    resampler.process(chunk, converted);
    benchmark::DoNotOptimize(converted.data());
  }
  reportAllocations(state, before);
  // Frames per second of CPU: 48000 divided by it is the CPU a second of audio takes.
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_Resample)->Arg(0)->Arg(1);

class NoCapture final : public CaptureService {
 public:
  void getShareableContent(bool, bool, ShareableContentCompletion) override {}
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter&,
                                            const StreamConfiguration&) override {
    return nullptr;
  }
};

class NoStream final : public CaptureStream {
 public:
  std::optional<Error> addStreamOutput(StreamOutput&, StreamOutputType) override {
    return std::nullopt;
  }
  void startCapture(CaptureCompletion) override {}
  void stopCapture(CaptureCompletion) override {}
};

// A converted chunk through the recorder and standard output's outlet to /dev/null, raw
// (range 0) or framed (range 1), as the capture loop hands it over.
void BM_ThroughTheRecorder(benchmark::State& state) {
  const bool framed = state.range(0) == 1;
  NoCapture service;
  NoStream stream;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  AudioRecorder recorder(service, framed ? StreamMode::both : StreamMode::systemOnly, devNull);
  const std::vector<std::int16_t> chunk(341, 1234);
  const auto format = outputFormat().streamDescription();
  const auto deliver = [&] {
    const auto buffer = SampleBuffer::borrowing(format, std::as_bytes(std::span(chunk)));
    recorder.didOutputSampleBuffer(stream, buffer, StreamOutputType::audio);
  };
  deliver();  // the first call makes the recorder's buffer
  const long before = allocations.load();
  for (auto _ : state)
    deliver();
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations() * chunk.size());
  ::close(devNull);
}
BENCHMARK(BM_ThroughTheRecorder)->Arg(0)->Arg(1);

// The echo canceller on the capture loop, per 10 ms frame: noise as the far end, and its
// echo 150 ms later and 10 dB lower over a quieter noise as the near end, the far end held back
// for it. Range 0: the extended filter (the tool's), talking throughout; 1: the normal filter;
// 2: the extended filter with the far end talking two seconds in four, spared while silent.
void BM_EchoCanceller(benchmark::State& state) {
  constexpr std::size_t frame = EchoCanceller::frameSamples;
  constexpr std::size_t delay = 150 * 16;
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0, 3000);
  std::vector<std::int16_t> far(16000 * 8 + delay), near(far.size());
  for (std::size_t i = 0; i < far.size(); ++i) {
    const bool quiet = state.range(0) == 2 && (i / 32000) % 2 == 1;
    far[i] = quiet ? 0 : std::int16_t(std::clamp(noise(random), -32768.0f, 32767.0f));
    const float room = noise(random) / 30;
    near[i] = std::int16_t((i >= delay ? far[i - delay] / 3 : 0) + room);
  }
  EchoCanceller canceller(EchoCanceller::holdFor(150),
                          {.filter = state.range(0) == 1 ? EchoCanceller::Filter::normal
                                                         : EchoCanceller::Filter::extended});
  std::array<std::int16_t, frame> cleaned;
  std::size_t at = 0;
  const long before = allocations.load();
  for (auto _ : state) {
    canceller.process(std::span(far).subspan(at).first<frame>(),
                      std::span(near).subspan(at).first<frame>(), cleaned);
    at = at + 2 * frame <= far.size() ? at + frame : 0;
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations() * frame);
}
BENCHMARK(BM_EchoCanceller)->Arg(0)->Arg(1)->Arg(2);

// The follower of a drifting echo path, per 10 ms frame, after 20 s of noise as the far end and
// its echo 150 ms later. Range 0: a path that stays put (the far end passes as it came);
// 1: one that grows 150 ppm longer (the far end is read between samples, the path measured).
void BM_EchoPathFollower(benchmark::State& state) {
  constexpr std::size_t frame = EchoPathFollower::frameSamples;
  const double drift = state.range(0) == 1 ? 150e-6 : 0;
  std::mt19937 random(9);
  std::normal_distribution<float> noise(0, 3000);
  std::vector<std::int16_t> far(16000 * 60), near(far.size());
  for (auto& v : far)
    v = std::int16_t(std::clamp(noise(random), -32768.0f, 32767.0f));
  for (std::size_t i = 0; i < near.size(); ++i) {
    const auto back = std::size_t(2400 + drift * double(i));  // whole samples are enough here
    near[i] = std::int16_t(i >= back ? far[i - back] / 3 : 0);
  }
  EchoPathFollower follower;
  std::size_t at = 0;
  const auto step = [&] {
    follower.reference(std::span(far).subspan(at).first<frame>());
    follower.observe(std::span(near).subspan(at).first<frame>(), 146);
    at += frame;
  };
  for (std::size_t i = 0; i < 2000; ++i)
    step();
  const long before = allocations.load();
  for (auto _ : state)
    step();
  reportAllocations(state, before);
  state.counters["moved"] = follower.shift();
  state.SetItemsProcessed(state.iterations() * frame);
}
// 20 s to settle, then 35 s measured: the path never jumps back to its start.
BENCHMARK(BM_EchoPathFollower)->Arg(0)->Arg(1)->Iterations(3500);

}  // namespace

BENCHMARK_MAIN();
