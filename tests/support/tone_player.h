#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace quillmere::testing {

struct Tone {
  double frequencyHz = 1000;
  double amplitude = 0.5;  // linear: 1.0 is full scale
  double seconds = 1.0;
  double leadingSilence = 0;   // seconds of zeros before the sine
  double trailingSilence = 0;  // and after it
  double fadeSeconds = 0;      // raised-cosine fade in and out, so the edges add no click
  // A second sine in the same stream, faded the same way: a marker that shows where a tone the
  // capture should reject was played.
  double companionHz = 0;
  double companionAmplitude = 0;
  // The application's name the player gives the server.
  std::string application = "quillmere-test-tone";
};

// The tone as mono samples at this rate; the sine starts at phase 0 and, without a fade, stops
// dead.
std::vector<float> renderTone(const Tone& tone, int sampleRate);

// Plays a tone into a sink with pacat, fed from this process through a pipe. Destroying it stops
// the playback at once.
class TonePlayer {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 2;

  TonePlayer(const Environment& environment, const std::string& sink, const Tone& tone);
  // Any sound: mono samples at kRate, full scale 1.0.
  TonePlayer(const Environment& environment, const std::string& sink,
             const std::vector<float>& sound,
             const std::string& application = "quillmere-test-tone");
  pid_t pid() const { return pacat_.pid(); }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  ~TonePlayer();

  // True once pacat has drained everything into the sink and exited cleanly; false if it failed
  // or is still playing after the timeout (it goes on playing then).
  bool waitUntilFinished(std::chrono::milliseconds timeout);
  // pacat's state and what it printed, for failure messages.
  std::string describe();

 private:
  void feed(std::string bytes);

  ChildProcess pacat_;
  std::atomic<bool> stopping_{false};
  std::thread feeder_;
};

}  // namespace quillmere::testing
