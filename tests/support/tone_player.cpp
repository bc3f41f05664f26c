/*
 * Renders a tone to mono floats, copies it into both channels and streams it to a pacat child over
 * its stdin. A feeder thread does the writing, so constructing a player does not wait for the
 * sound to be consumed. The owner and the feeder share the child process and the stopping_ flag;
 * closing stdin marks the end of the sound, and pacat's exit status then tells whether playback
 * succeeded.
 */
#include "support/tone_player.h"

#include <signal.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "support/signal_analysis.h"

namespace quillmere::testing {

namespace {

std::size_t framesIn(double seconds, int sampleRate) {
  // Negative durations count as zero, so they cannot become a huge unsigned frame count.
  return static_cast<std::size_t>(std::llround(std::max(seconds, 0.0) * sampleRate));
}

std::vector<std::string> pacatArguments(const std::string& sink, const std::string& application) {
  return {"pacat",
          "--playback",
          "--raw",
          "--format=float32le",
          "--rate=" + std::to_string(TonePlayer::kRate),
          "--channels=" + std::to_string(TonePlayer::kChannels),
          "--client-name=" + application,
          "-d",
          sink};
}

// Interleaved float32le frames with the same sample in every channel.
std::string interleave(const std::vector<float>& mono, int channels) {
  // The floats are copied byte for byte, which is float32le only on a little-endian host with
  // 4-byte floats.
  static_assert(sizeof(float) == 4 && std::endian::native == std::endian::little);
  std::string bytes(mono.size() * channels * sizeof(float), '\0');
  char* out = bytes.data();
  for (const float sample : mono) {
    for (int channel = 0; channel < channels; ++channel) {
      std::memcpy(out, &sample, sizeof sample);
      out += sizeof sample;
    }
  }
  return bytes;
}

ChildOptions pacatOptions(const Environment& environment, const std::string& sink,
                          const std::string& application) {
  ChildOptions options;
  options.argv = pacatArguments(sink, application);
  options.environment = environment;
  options.pipeStdin = true;
  return options;
}

}  // namespace

std::vector<float> renderTone(const Tone& tone, int sampleRate) {
  const std::size_t lead = framesIn(tone.leadingSilence, sampleRate);
  std::vector<float> samples(lead, 0.0f);
  const std::size_t length = framesIn(tone.seconds, sampleRate);
  auto sine = sineWave(tone.frequencyHz, tone.amplitude, sampleRate, length);
  if (tone.companionAmplitude > 0) {
    const auto companion = sineWave(tone.companionHz, tone.companionAmplitude, sampleRate, length);
    for (std::size_t i = 0; i < length; ++i)
      sine[i] += companion[i];
  }
  // Half the tone is the limit, so the two ramps never overlap: a 1 s fade on a 0.5 s tone becomes
  // 0.25 s at each end.
  const std::size_t fade = std::min(framesIn(tone.fadeSeconds, sampleRate), sine.size() / 2);
  for (std::size_t i = 0; i < fade; ++i) {
    // The gain starts at exactly 0 for i = 0 and is applied from both ends inwards, so the first
    // and last samples are silent.
    const float gain = float(0.5 - 0.5 * std::cos(std::numbers::pi * double(i) / double(fade)));
    sine[i] *= gain;
    sine[sine.size() - 1 - i] *= gain;
  }
  samples.insert(samples.end(), sine.begin(), sine.end());
  samples.resize(samples.size() + framesIn(tone.trailingSilence, sampleRate), 0.0f);
  return samples;
}

TonePlayer::TonePlayer(const Environment& environment, const std::string& sink, const Tone& tone)
    : TonePlayer(environment, sink, renderTone(tone, kRate), tone.application) {}

TonePlayer::TonePlayer(const Environment& environment, const std::string& sink,
                       const std::vector<float>& sound, const std::string& application)
    : pacat_(pacatOptions(environment, sink, application)) {
  // Started in the body, once pacat_ and stopping_ exist, because feed uses both. The thread gets
  // its own bytes, so the caller's sound need not outlive this call.
  feeder_ = std::thread(&TonePlayer::feed, this, interleave(sound, kChannels));
}

TonePlayer::~TonePlayer() {
  // Set before the kill, so the feeder starts no further piece once it sees the flag. The join
  // must come before the members it uses are destroyed.
  stopping_ = true;
  // A killed pacat makes a blocked write fail, which ends the feeder.
  pacat_.sendSignal(SIGKILL);
  feeder_.join();
}

void TonePlayer::feed(std::string bytes) {
  // Small pieces, so stopping does not wait for a long write.
  constexpr std::size_t kPiece = 4096 * sizeof(float) * kChannels;
  // A view into bytes, which lives as long as this call. A full piece is 4096 frames, 32768 bytes,
  // or about 85 ms of sound.
  std::string_view rest = bytes;
  while (!rest.empty() && !stopping_) {
    const auto piece = rest.substr(0, kPiece);
    if (!pacat_.writeStdin(piece)) {
      break;
    }
    rest.remove_prefix(piece.size());
  }
  // End of input: pacat drains what it has and exits.
  pacat_.closeStdin();
}

bool TonePlayer::waitUntilFinished(std::chrono::milliseconds timeout) {
  // No result means the timeout passed; that and an unsuccessful exit both return false, and
  // describe() tells them apart.
  const auto result = pacat_.tryWait(timeout);
  return result && result->succeeded();
}

std::string TonePlayer::describe() {
  // A zero timeout only polls, so this can be called while the sound is still playing.
  const auto result = pacat_.tryWait(std::chrono::milliseconds(0));
  std::string text = "pacat ";
  text += result ? result->describe() : "is still playing";
  const std::string err = pacat_.stderrText();
  if (!err.empty()) {
    text += "; it printed: " + oneLine(err);
  }
  return text;
}

}  // namespace quillmere::testing
