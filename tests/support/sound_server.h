#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/microphone_feeder.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tone_player.h"

namespace quillmere::testing {

struct SoundServerOptions {
  // A null sink, the virtual output, whose monitor carries what is played into it.
  bool withSink = true;
  // A pipe source fed through a FIFO, the virtual microphone.
  bool withMicrophone = true;
  // An idle null sink renders two seconds at a time and only takes up a new client's pace when
  // it next wakes, so a fresh client may wait up to two seconds for its first monitor data. A
  // low-latency recorder on the monitor, its output thrown away, keeps the sink at a real
  // device's pace from the start. It is one more source output on the server.
  bool keepSinkAwake = true;
  std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
};

// A private PulseAudio daemon in its own temporary directory, reachable only through its own
// socket. It never touches a system or session daemon and clients given environment() never
// autospawn one. Whatever it loads is the default sink and source. Runs as root too.
class SoundServer {
 public:
  static constexpr const char* kSinkName = "quillmere_test_out";
  static constexpr const char* kMonitorName = "quillmere_test_out.monitor";
  static constexpr int kSinkRate = 48000;
  static constexpr int kSinkChannels = 2;  // float32le
  static constexpr const char* kMicrophoneName = "quillmere_test_mic";
  static constexpr int kMicrophoneRate = 48000;  // s16le mono

  // Throws std::runtime_error, with what pulseaudio printed, if it does not come up in time.
  explicit SoundServer(SoundServerOptions options = {});
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  // Stops the daemon (SIGTERM, then SIGKILL) and removes the directory.
  ~SoundServer();

  // For PULSE_SERVER: "unix:/tmp/quillmere-pulse.XXXXXX/native".
  std::string serverAddress() const;
  const std::filesystem::path& directory() const { return dir_.path(); }
  pid_t pid() const { return daemon_->pid(); }
  // Everything pulseaudio has printed so far.
  std::string log() const { return daemon_->stderrText(); }

  // For children that should use this server: PULSE_SERVER and a private client configuration.
  Environment environment() const;
  // For children that should find no server at all: PULSE_SERVER removed and the default places
  // a client looks at moved to an empty directory. (A system-wide daemon listening at
  // /run/pulse/native would still be found; test machines have none.)
  Environment environmentWithoutServer() const;

  // Runs pactl against this server.
  CommandResult pactl(std::vector<std::string> arguments) const;
  std::vector<std::string> sinkNames() const;
  std::vector<std::string> sourceNames() const;

  // Plays into the virtual output in the background; see TonePlayer.
  TonePlayer playTone(const Tone& tone) const;
  // Feeds the virtual microphone in real time until the feeder is stopped or destroyed. Without a
  // microphone this throws.
  MicrophoneFeeder feedMicrophone(const MicrophoneSignal& signal) const;
  std::filesystem::path microphoneFifo() const;

 private:
  void writeFiles() const;
  void start();
  void waitUntilReady(std::chrono::steady_clock::time_point deadline);
  void wakeSink(std::chrono::steady_clock::time_point deadline);
  [[noreturn]] void failToStart(const std::string& reason);

  SoundServerOptions options_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> waker_;
};

}  // namespace quillmere::testing
