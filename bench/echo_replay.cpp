// The echo canceller's junction on a recording: system audio and the microphone as a capture
// gave them (16 kHz mono WAV files, sample n of one at the moment of sample n of the other), fed
// in 21.3 ms chunks as the capture loop hands them over; the cleaned microphone is written out
// at the same moments. A room recorded once from a real server (bench/echo_cancel.py --keep)
// can so be cancelled again and again, the same every time, while the canceller changes.
//
//   build/default/bench/echo_replay FAR.wav MIC.wav OUT.wav [--suppression low|moderate|high]
//                                   [--single] [--no-skip] [--no-follow] [--later SAMPLES]
//                                   [--far-block MS] [--agnostic] [--trace]
//
// --far-block hands system audio over in blocks of MS milliseconds, each once its moment is
// past, and the microphone in 20 ms chunks: an output that renders in large blocks (Bluetooth, a
// large graph quantum, a power-saving sink). --agnostic turns the library's own delay search on.
// --later moves the echo (and the near end) that many samples later: the same room, met at
// other delays. --trace prints, every half second, the junction's estimate of the echo's delay,
// how far the canceller that speaks holds the far end back once one is kept, and how far the
// far end has been moved for a drifting path, at what rate.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "dsp/echo_junction.h"

namespace {

using quillmere::EchoCanceller;
using quillmere::EchoJunction;
using Samples = std::vector<std::int16_t>;

constexpr int rate = 16000;
constexpr std::size_t chunk = 341;  // 1024 frames at 48 kHz

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "echo_replay: %s\n", message.c_str());
  std::exit(1);
}

Samples readMono(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file)
    fail(path + ": " + sf_strerror(nullptr));
  if (info.channels != 1 || info.samplerate != rate) {
    sf_close(file);
    fail(path + ": not 16 kHz mono");
  }
  Samples samples(std::size_t(info.frames));
  const auto read = sf_read_short(file, samples.data(), sf_count_t(samples.size()));
  sf_close(file);
  samples.resize(std::size_t(std::max<sf_count_t>(read, 0)));
  return samples;
}

void writeMono(const std::string& path, const Samples& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file)
    fail(path + ": " + sf_strerror(nullptr));
  const auto written = sf_write_short(file, samples.data(), sf_count_t(samples.size()));
  sf_close(file);
  if (written != sf_count_t(samples.size()))
    fail(path + ": could not write it all");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  EchoCanceller::Settings settings;
  bool sideBySide = true;
  bool trace = false;
  bool follow = true;
  std::size_t later = 0;
  std::size_t farBlock = 0;  // 0: both in chunks of `chunk`, side by side
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--later" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > rate)
        fail("--later takes samples, 0 to 16000");
      later = std::size_t(value);
    } else if (arg == "--no-follow") {
      follow = false;
    } else if (arg == "--agnostic") {
      settings.delayAgnostic = true;
    } else if (arg == "--far-block" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 1 || value > 500)
        fail("--far-block takes milliseconds, 1 to 500");
      farBlock = std::size_t(value) * rate / 1000;
    } else if (arg == "--trace") {
      trace = true;
    } else if (arg == "--single") {
      sideBySide = false;
    } else if (arg == "--no-skip") {
      settings.skipSilence = false;
    } else if (arg == "--suppression" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "low")
        settings.suppression = EchoCanceller::Suppression::low;
      else if (v == "moderate")
        settings.suppression = EchoCanceller::Suppression::moderate;
      else if (v == "high")
        settings.suppression = EchoCanceller::Suppression::high;
      else
        fail("--suppression is low, moderate or high, not '" + v + "'");
    } else if (arg.starts_with("--")) {
      fail("unknown argument " + arg);
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 3)
    fail("usage: echo_replay FAR.wav MIC.wav OUT.wav [--suppression LEVEL] [--single] [--no-skip]");
  const Samples far = readMono(paths[0]);
  // --later: the echo comes that many samples later than recorded (and the near end with it;
  // the output is moved back, so it lines up with the recording).
  Samples mic(later, 0);
  const Samples recorded = readMono(paths[1]);
  mic.insert(mic.end(), recorded.begin(), recorded.end());
  const std::size_t length = std::min(far.size(), mic.size());

  EchoJunction junction(settings, sideBySide, follow);
  std::size_t nextTrace = 0;
  Samples out;
  out.reserve(length);
  const std::size_t nearChunk = farBlock ? std::size_t(rate / 50) : chunk;
  std::size_t farAt = 0;
  for (std::size_t at = 0; at < length; at += nearChunk) {
    const std::size_t n = std::min(nearChunk, length - at);
    // System audio up to this moment: in chunks beside the microphone's, or whole blocks once
    // their last sample's moment has come.
    const std::size_t farUntil = farBlock ? (at + n) / farBlock * farBlock : at + n;
    while (farAt < std::min(farUntil, length)) {
      const std::size_t m = std::min({farBlock ? farBlock : n, length - farAt, farUntil - farAt});
      for (const auto v : junction.farEnd(std::span(far).subspan(farAt, m)))
        out.push_back(v);
      farAt += m;
    }
    for (const auto v : junction.nearEnd(std::span(mic).subspan(at, n)))
      out.push_back(v);
    if (trace && at >= nextTrace) {
      const auto ms = junction.delayMs();
      const auto hold = junction.settledHoldMs();
      const auto drift = junction.pathDrift();
      std::printf(
          "%.1f s: estimate %s, hold %s, path moved %.2f samples, drift %s ppm, frames "
          "cancelled %llu, spared %llu\n",
          double(at) / rate, ms ? std::to_string(*ms).c_str() : "-",
          hold ? std::to_string(*hold).c_str() : "-", junction.pathShift(),
          drift ? std::to_string(int(std::lround(*drift * 1e6))).c_str() : "-",
          static_cast<unsigned long long>(junction.framesCancelled()),
          static_cast<unsigned long long>(junction.framesSpared()));
      nextTrace += rate / 2;
    }
  }
  out.resize(length, 0);
  out.erase(out.begin(), out.begin() + std::ptrdiff_t(std::min(later, out.size())));
  out.resize(length, 0);
  writeMono(paths[2], out);
  const auto hold = junction.settledHoldMs();
  std::printf("hold %s ms\n", hold ? std::to_string(*hold).c_str() : "-");
  return 0;
}
