#pragma once

#include <pulse/pulseaudio.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::pulse {

// One sink (an output) or source (an input, or the monitor of an output) of the server.
struct DeviceInfo {
  std::string name;
  std::string description;
  std::string monitorSourceName;  // sinks only: the source that carries what the sink plays
  bool isMonitor = false;         // sources only
  pa_sample_spec sampleFormat{};
  pa_channel_map channelMap{};
};

// What the server offers at one moment.
struct ServerSnapshot {
  std::string defaultSinkName;
  std::string defaultSourceName;
  std::vector<DeviceInfo> sinks;
  std::vector<DeviceInfo> sources;
};

// Where system audio comes from: the monitor of the sink named `sinkName`, or, with no name,
// of the default sink, else of the first sink. The result is named after the monitor source
// and carries the sink's format. Nothing when there is no such sink.
std::optional<DeviceInfo> systemAudioSource(const ServerSnapshot& snapshot,
                                            std::string_view sinkName = {});

// The microphone: the default source when it is not a monitor, else the first source that is
// not one. Never a monitor: what the computer plays must not pass for the microphone.
std::optional<DeviceInfo> microphoneSource(const ServerSnapshot& snapshot);

}  // namespace quillmere::pulse
