#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::policy {

// One output (sink) or input (source) of the server, a monitor of an output included.
struct DeviceInfo {
  std::string name;
  std::string description;
  std::string monitorSourceName;  // outputs only: the source that carries what the output plays
  bool isMonitor = false;         // inputs only
  std::string outputName;         // a monitor that stands for an output: that output's name
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

// One application's playback stream.
struct AppStreamInfo {
  std::uint64_t id = 0;  // the server's for it: a sink input's index, a node's serial
  std::string applicationName;
  std::string binary;          // the program's file name
  std::int64_t processId = 0;  // 0 when the server does not say
  bool playing = true;         // false while paused (corked)
  bool ofClient = true;        // false for a module's stream (a loopback's): no application's
  std::string output;          // the output it plays on, by name; empty while not known
};

// What the server offers at one moment.
struct ServerSnapshot {
  std::string defaultSinkName;
  std::string defaultSourceName;
  std::vector<DeviceInfo> sinks;
  std::vector<DeviceInfo> sources;
  std::vector<AppStreamInfo> apps;
};

// Whether `wanted` names the device: its name or its description, without regard to case.
bool namesDevice(std::string_view wanted, const DeviceInfo& device);

// Where system audio comes from: the monitor of the output `wanted` names while there is one,
// else of the default output, else of the first one. The result is named after the monitor
// source and carries the output's format. Nothing when there is no output.
std::optional<DeviceInfo> systemAudioSource(const ServerSnapshot& snapshot,
                                            std::string_view wanted = {});

// The microphone: the input `wanted` names while there is one (never a monitor), else the
// default input when it is not a monitor, else the first input that is not one. Never a
// monitor: what the computer plays must not pass for the microphone.
std::optional<DeviceInfo> microphoneSource(const ServerSnapshot& snapshot,
                                           std::string_view wanted = {});

// The inputs that are not monitors, as a user would pick them: the default first.
std::vector<DeviceInfo> inputsDefaultFirst(const ServerSnapshot& snapshot);

// The outputs as a user would pick them: the default first, then the others in the server's order.
std::vector<DeviceInfo> outputsDefaultFirst(const ServerSnapshot& snapshot);

}  // namespace quillmere::policy
