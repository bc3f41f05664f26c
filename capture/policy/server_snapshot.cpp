#include "capture/policy/server_snapshot.h"

#include <algorithm>

namespace quillmere::pulse {

std::optional<DeviceInfo> systemAudioSource(const ServerSnapshot& snapshot,
                                            std::string_view sinkName) {
  const auto& sinks = snapshot.sinks;
  auto named = [&](std::string_view name) {
    return std::find_if(sinks.begin(), sinks.end(),
                        [&](const DeviceInfo& sink) { return sink.name == name; });
  };
  auto sink = named(sinkName.empty() ? std::string_view(snapshot.defaultSinkName) : sinkName);
  if (sink == sinks.end() && sinkName.empty())
    sink = sinks.begin();
  if (sink == sinks.end() || sink->monitorSourceName.empty())
    return std::nullopt;
  DeviceInfo monitor = *sink;
  monitor.name = sink->monitorSourceName;
  monitor.isMonitor = true;
  return monitor;
}

std::optional<DeviceInfo> microphoneSource(const ServerSnapshot& snapshot) {
  const auto& sources = snapshot.sources;
  auto mic = std::find_if(sources.begin(), sources.end(), [&](const DeviceInfo& source) {
    return source.name == snapshot.defaultSourceName && !source.isMonitor;
  });
  if (mic == sources.end()) {
    mic = std::find_if(sources.begin(), sources.end(),
                       [](const DeviceInfo& source) { return !source.isMonitor; });
  }
  if (mic == sources.end())
    return std::nullopt;
  return *mic;
}

}  // namespace quillmere::pulse
