// audio_summary FILE: prints what an audio file holds, for people checking a recording:
// container, sample format, rate, channels, length, peak and RMS level, loudest frequency.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

double dbfs(double linear) {
  return linear > 0 ? 20 * std::log10(linear) : -INFINITY;
}

// Where the second (or the whole recording, if shorter) with the most energy starts, in steps of
// a tenth of it: the part where something is heard, not the silence around it.
std::size_t loudestStretch(const std::vector<double>& mono, std::size_t length) {
  std::vector<double> energy(mono.size() + 1, 0.0);
  for (std::size_t i = 0; i < mono.size(); ++i)
    energy[i + 1] = energy[i] + mono[i] * mono[i];
  const std::size_t step = std::max<std::size_t>(1, length / 10);
  std::size_t best = 0;
  for (std::size_t start = 0; start + length <= mono.size(); start += step) {
    if (energy[start + length] - energy[start] > energy[best + length] - energy[best])
      best = start;
  }
  return best;
}

// The strongest frequency between 50 Hz and the Nyquist limit, in 10 Hz steps, over `length`
// frames from `start`.
double loudestFrequency(const std::vector<double>& mono, std::size_t start, std::size_t length,
                        int rate) {
  double best = 0, bestPower = 0;
  for (int f = 50; f < rate / 2; f += 10) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const double w = 2 * std::numbers::pi * f * double(i) / rate;
      re += mono[start + i] * std::cos(w);
      im += mono[start + i] * std::sin(w);
    }
    const double power = re * re + im * im;
    if (power > bestPower) {
      bestPower = power;
      best = f;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: audio_summary FILE\n");
    return 2;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
  if (!file) {
    std::fprintf(stderr, "Cannot read %s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  SF_FORMAT_INFO container{};
  container.format = info.format & SF_FORMAT_TYPEMASK;
  sf_command(file, SFC_GET_FORMAT_INFO, &container, sizeof container);
  SF_FORMAT_INFO encoding{};
  encoding.format = info.format & SF_FORMAT_SUBMASK;
  sf_command(file, SFC_GET_FORMAT_INFO, &encoding, sizeof encoding);

  std::vector<double> frames(std::size_t(info.frames * info.channels));
  sf_readf_double(file, frames.data(), info.frames);
  sf_close(file);
  std::vector<double> mono(std::size_t(info.frames));
  double peak = 0, sum = 0;
  for (std::size_t f = 0; f < mono.size(); ++f) {
    for (int c = 0; c < info.channels; ++c)
      mono[f] += frames[f * info.channels + c];
    mono[f] /= info.channels;
    peak = std::max(peak, std::abs(mono[f]));
    sum += mono[f] * mono[f];
  }
  const double rms = mono.empty() ? 0 : std::sqrt(sum / double(mono.size()));
  std::printf("%s: %s, %s, %d Hz, %d channel(s)\n", argv[1], container.name, encoding.name,
              info.samplerate, info.channels);
  std::printf("length: %.3f s (%lld frames)\n", double(info.frames) / info.samplerate,
              static_cast<long long>(info.frames));
  std::printf("level: peak %.1f dBFS, RMS %.1f dBFS\n", dbfs(peak), dbfs(rms * std::sqrt(2.0)));
  const std::size_t length = std::min<std::size_t>(mono.size(), std::size_t(info.samplerate));
  if (peak > 0 && length >= 256) {
    const std::size_t start = loudestStretch(mono, length);
    std::printf("loudest frequency: about %.0f Hz (in the loudest %.1f s, from %.1f s)\n",
                loudestFrequency(mono, start, length, info.samplerate),
                double(length) / info.samplerate, double(start) / info.samplerate);
  }
  return 0;
}
