#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/microphone_feeder.h"
#include "support/paced_reader.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tone_player.h"
#include "support/unique_fd.h"

namespace quillmere::testing {

// The two sound servers the tool runs on; both speak the PulseAudio protocol to it.
enum class ServerKind { pulseaudio, pipewire };
// "PulseAudio", "PipeWire": for test names.
const char* toString(ServerKind kind);

struct SoundServerOptions {
  ServerKind kind = ServerKind::pulseaudio;
  // A null sink, the virtual output, whose monitor carries what is played into it.
  bool withSink = true;
  // A pipe source fed through a FIFO, the virtual microphone.
  bool withMicrophone = true;
  // PulseAudio: an idle null sink renders two seconds at a time and only takes up a new
  // client's pace when it next wakes, so a fresh client may wait up to two seconds for its first
  // monitor data. A low-latency recorder on each null sink's monitor, its output thrown away,
  // keeps the sinks at a real device's pace from the start. (PipeWire's graph has no such idle.)
  bool keepSinksAwake = true;
  // PipeWire only: its PulseAudio server. Without it (and without devices), PipeWire runs as it
  // does beside PulseAudio on a desktop that uses it only to share screens: no audio at all.
  bool pulseServer = true;
  std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
};

// A private sound server in its own temporary directory, reachable only through its own socket:
// a PulseAudio daemon, or PipeWire (pipewire, wireplumber and pipewire-pulse on a private D-Bus
// session bus). It never touches a server of the machine's, and clients given environment()
// never autospawn one. Its devices are made through its PulseAudio protocol, and can come and
// go while it runs; the server itself can be killed and started again in the same place, as a
// desktop's server restarts. Runs as root too.
class SoundServer {
 public:
  static constexpr const char* kSinkName = "quillmere_test_out";
  static constexpr const char* kMonitorName = "quillmere_test_out.monitor";
  static constexpr int kSinkRate = 48000;
  static constexpr int kSinkChannels = 2;  // float32le
  static constexpr const char* kMicrophoneName = "quillmere_test_mic";
  static constexpr int kMicrophoneRate = 48000;  // s16le mono

  // Throws std::runtime_error, with what the server printed, if it does not come up in time.
  explicit SoundServer(SoundServerOptions options = {});
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  // Stops the server (SIGTERM, then SIGKILL) and removes the directory.
  ~SoundServer();

  ServerKind kind() const { return options_.kind; }
  // For PULSE_SERVER: "unix:/tmp/quillmere-pulse.XXXXXX/native".
  std::string serverAddress() const;
  const std::filesystem::path& directory() const { return dir_.path(); }
  // The process that serves the PulseAudio protocol.
  pid_t pid() const;
  // Everything the server's processes have printed so far.
  std::string log() const;

  // How a client reaches it: PipeWire's own protocol where the server is PipeWire, or the
  // PulseAudio protocol (pipewire-pulse on PipeWire).
  enum class Protocol { native, pulse };
  // For children that should use this server: PULSE_SERVER, PIPEWIRE_REMOTE (nowhere, for the
  // PulseAudio protocol) and a private client configuration.
  Environment environment(Protocol protocol = Protocol::native) const;
  // For children that should find no server at all: PULSE_SERVER removed and the default places
  // a client looks at moved to an empty directory. (A system-wide daemon listening at
  // /run/pulse/native would still be found; test machines have none.)
  Environment environmentWithoutServer() const;

  // Runs pactl against this server.
  CommandResult pactl(std::vector<std::string> arguments) const;
  std::vector<std::string> sinkNames() const;
  std::vector<std::string> sourceNames() const;
  std::string defaultSinkName() const;
  std::string defaultSourceName() const;

  // Devices that come and go, as headphones and headsets do. Each throws std::runtime_error
  // when the server refuses.
  void addSink(const std::string& name, int rate = kSinkRate, int channels = kSinkChannels);
  void addMicrophone(const std::string& name, int rate = kMicrophoneRate);
  void removeDevice(const std::string& name);
  void setDefaultSink(const std::string& name);
  // PulseAudio only: an output with a clock of its own, a pipe sink that takes its pipe's reader
  // as its clock (float32 stereo at 48 kHz), read at `pace` times the real-time rate: 1.002 is a
  // sound card whose crystal runs 0.2 % fast.
  void addClockedSink(const std::string& name, double pace);
  void setDefaultSource(const std::string& name);

  // The server dies at once, as in a crash: its clients lose their connection.
  void kill();
  // Starts the server again in the same directory, with the devices it had at the start.
  void restart();

  // A room made of the server itself: what the default output renders comes back into the sink
  // "room" `delayMs` later and `gainDb` weaker (a loopback from its monitor), and what "room"
  // carries is the microphone "room_mic" (its monitor remapped as an input, so it is no monitor),
  // made the default input. A voice in the room is played into "room".
  static constexpr const char* kRoomSink = "room";
  static constexpr const char* kRoomMicrophone = "room_mic";
  void addEchoRoom(int delayMs, double gainDb);

  // Plays into a sink in the background; see TonePlayer.
  TonePlayer playTone(const Tone& tone, const std::string& sink = kSinkName) const;
  // Feeds a microphone in real time until the feeder is stopped or destroyed.
  MicrophoneFeeder feedMicrophone(const MicrophoneSignal& signal,
                                  const std::string& microphone = kMicrophoneName) const;
  std::filesystem::path microphoneFifo(const std::string& microphone = kMicrophoneName) const;

  // A record stream as the server sees it: its index, the source it records from, and the
  // process that made it.
  struct RecordStreamInfo {
    int index = -1;
    std::string source;
    pid_t pid = -1;
  };
  std::vector<RecordStreamInfo> recordStreams() const;
  // The sources the record streams of process `pid` record from, one entry per stream.
  std::vector<std::string> recordStreamSources(pid_t pid) const;
  // The playback stream (sink input) of process `pid`, by its index; -1 when it has none.
  int sinkInputOf(pid_t pid) const;
  // The name of the output a sink input plays on, as the server says; "" if it has none.
  std::string sinkOfInput(int index) const;
  // Moves a playback stream to another output, as a user does in a mixer, and returns once the
  // server has it there.
  void moveSinkInput(int index, const std::string& sink);

  // PulseAudio's own command line, kept open on a socket of its own, so that a command written
  // to it takes effect at once where pactl would first have to connect (and pactl cannot end a
  // stream). Only PulseAudio has one.
  UniqueFd openCommandLine() const;

  // The latency the server has set a sink to, from `pactl list sinks`, in milliseconds; nothing
  // when it says none (PipeWire always says 0).
  std::optional<double> configuredLatencyMs(const std::string& sink = kSinkName) const;

 private:
  struct Device {
    std::string name;
    bool sink = true;
    int rate = 0;
    int channels = 0;
  };

  void writeFiles() const;
  void start();
  void startPulseAudio(std::chrono::steady_clock::time_point deadline);
  void startPipeWire(std::chrono::steady_clock::time_point deadline);
  ChildProcess& launch(const std::string& name, std::vector<std::string> argv);
  // Waits for `ready`, failing early if any daemon has died.
  void waitFor(const std::string& what, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& ready);
  void load(const Device& device);
  void wakeSink(const Device& sink, std::chrono::steady_clock::time_point deadline);
  Environment daemonEnvironment() const;
  [[noreturn]] void failToStart(const std::string& reason);

  SoundServerOptions options_;
  TempDir dir_;
  std::vector<std::unique_ptr<ChildProcess>> daemons_;  // in start order
  std::unique_ptr<ChildProcess> bus_;                   // PipeWire's session bus, kept on restart
  std::map<std::string, std::unique_ptr<ChildProcess>> wakers_;  // by sink
  std::map<std::string, std::unique_ptr<PacedReader>> clocks_;   // by clocked sink
  std::vector<Device> initialDevices_;
  std::map<std::string, std::string> modules_;  // device name -> module index
  std::string earlierLogs_;                     // what daemons that were killed printed
};

}  // namespace quillmere::testing
