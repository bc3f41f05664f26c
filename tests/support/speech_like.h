#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Signals for testing an echo canceller: a voice as the canceller sees one, and its echo in a
// room; at 16 kHz unless said otherwise.
namespace quillmere::testing {

std::size_t samplesOf(double ms, int rate = 16000);

// What a voice looks like to a canceller: noise from 200 Hz to 3.8 kHz in syllables of 120-300 ms,
// two to five to a word, with 100-400 ms of silence between words; -20 dBFS RMS, in full-scale
// units. The same seed gives the same signal.
std::vector<double> speechLike(double seconds, unsigned seed, int rate = 16000);

std::int16_t toSample(double fullScale);
std::vector<std::int16_t> toSamples(const std::vector<double>& signal);

// What the microphone hears of the speakers: `far` after `delayMs` at `gainDb`, and a reflection
// 12 ms after that, 12 dB weaker again. A delay may change once, at `changeAt` (a sample index).
std::vector<std::int16_t> echoOf(const std::vector<double>& far, double gainDb, int delayMs,
                                 std::size_t changeAt = SIZE_MAX, int laterDelayMs = 0);

// `signal` read `delay(n)` samples late at every sample n, between samples where the delay is
// not whole (a long windowed sinc: exact to far below any noise here). An echo heard through
// another clock: `delay` grows or shrinks all the time.
std::vector<double> lateBy(const std::vector<double>& signal,
                           const std::function<double(std::size_t)>& delay);

}  // namespace quillmere::testing
