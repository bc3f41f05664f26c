#include "capture/policy/server_snapshot.h"

#include <algorithm>
#include <iterator>

#include "capture/policy/names.h"

namespace quillmere::policy {

bool namesDevice(std::string_view wanted, const DeviceInfo& device) {
  return !wanted.empty() &&
         (equalIgnoringCase(wanted, device.name) || equalIgnoringCase(wanted, device.description));
}

std::optional<DeviceInfo> systemAudioSource(const ServerSnapshot& snapshot,
                                            std::string_view wanted) {
  const auto& sinks = snapshot.sinks;
  auto sink = std::find_if(sinks.begin(), sinks.end(),
                           [&](const DeviceInfo& s) { return namesDevice(wanted, s); });
  if (sink == sinks.end()) {
    sink = std::find_if(sinks.begin(), sinks.end(),
                        [&](const DeviceInfo& s) { return s.name == snapshot.defaultSinkName; });
  }
  if (sink == sinks.end())
    sink = sinks.begin();
  if (sink == sinks.end() || sink->monitorSourceName.empty())
    return std::nullopt;
  DeviceInfo monitor = *sink;
  monitor.name = sink->monitorSourceName;
  monitor.isMonitor = true;
  monitor.outputName = sink->name;
  return monitor;
}

std::optional<DeviceInfo> microphoneSource(const ServerSnapshot& snapshot,
                                           std::string_view wanted) {
  const auto& sources = snapshot.sources;
  auto mic = std::find_if(sources.begin(), sources.end(), [&](const DeviceInfo& source) {
    return !source.isMonitor && namesDevice(wanted, source);
  });
  if (mic == sources.end()) {
    mic = std::find_if(sources.begin(), sources.end(), [&](const DeviceInfo& source) {
      return source.name == snapshot.defaultSourceName && !source.isMonitor;
    });
  }
  if (mic == sources.end()) {
    mic = std::find_if(sources.begin(), sources.end(),
                       [](const DeviceInfo& source) { return !source.isMonitor; });
  }
  if (mic == sources.end())
    return std::nullopt;
  return *mic;
}

std::vector<DeviceInfo> inputsDefaultFirst(const ServerSnapshot& snapshot) {
  std::vector<DeviceInfo> inputs;
  std::copy_if(snapshot.sources.begin(), snapshot.sources.end(), std::back_inserter(inputs),
               [](const DeviceInfo& d) { return !d.isMonitor; });
  std::stable_partition(inputs.begin(), inputs.end(),
                        [&](const DeviceInfo& d) { return d.name == snapshot.defaultSourceName; });
  return inputs;
}

std::vector<DeviceInfo> outputsDefaultFirst(const ServerSnapshot& snapshot) {
  std::vector<DeviceInfo> outputs = snapshot.sinks;
  // Sinks A, B, C with default C become C, A, B; an unknown default leaves the order alone.
  std::stable_partition(outputs.begin(), outputs.end(),
                        [&](const DeviceInfo& d) { return d.name == snapshot.defaultSinkName; });
  return outputs;
}

}  // namespace quillmere::policy
