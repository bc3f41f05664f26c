// Which device each output records from, for what a sound server may offer.
#include "capture/policy/server_snapshot.h"

#include <gtest/gtest.h>

namespace quillmere::policy {
namespace {

// The monitor's name is derived from the output's, so sink("headphones") carries
// "headphones.monitor", the name the cases below expect back from systemAudioSource.
DeviceInfo sink(const std::string& name) {
  DeviceInfo device;
  device.name = name;
  device.monitorSourceName = name + ".monitor";
  device.rate = 48000;
  device.channels = 2;
  return device;
}

// Being a monitor rests on the flag passed here, not on the name: a source called "out.monitor"
// needs true as well. Rate and channels keep their defaults, since no test here reads them from a
// source.
DeviceInfo source(const std::string& name, bool monitor = false) {
  DeviceInfo device;
  device.name = name;
  device.isMonitor = monitor;
  return device;
}

TEST(ServerSnapshot, SystemAudioIsTheMonitorOfTheDefaultOutput) {
  ServerSnapshot snapshot;
  // The order matters: "speakers" comes first because both fallback cases expect the first output,
  // and the default case names the second, so the two rules give different answers.
  snapshot.sinks = {sink("speakers"), sink("headphones")};
  snapshot.defaultSinkName = "headphones";
  const struct {
    const char* name;
    std::string defaultSink;
    std::optional<std::string> expected;
  } cases[] = {
      {"TheDefault", "headphones", "headphones.monitor"},
      {"NoDefaultMeansTheFirst", "", "speakers.monitor"},
      {"AStaleDefaultMeansTheFirst", "bluetooth", "speakers.monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshot.defaultSinkName = c.defaultSink;
    const auto device = systemAudioSource(snapshot);
    // A mismatch ends the test here, so *c.expected below is read only when it holds a value.
    ASSERT_EQ(device.has_value(), c.expected.has_value());
    if (device) {
      EXPECT_EQ(device->name, *c.expected);
      EXPECT_TRUE(device->isMonitor);
      EXPECT_EQ(device->rate, 48000u);  // the output's format
      // The list must lead with the same output that is recorded: "bluetooth" matches no sink, so
      // "speakers" stays in front, just as with an empty default.
      EXPECT_EQ(outputsDefaultFirst(snapshot).front().name,
                c.defaultSink == "headphones" ? "headphones" : "speakers");
    }
  }
  // With no outputs at all there is no first one to fall back on, so the result is empty.
  EXPECT_FALSE(systemAudioSource(ServerSnapshot{}));
}

TEST(ServerSnapshot, TheMicrophoneIsNeverAMonitor) {
  const struct {
    const char* name;
    std::vector<DeviceInfo> sources;
    std::string defaultSource;
    std::optional<std::string> expected;
  } cases[] = {
      {"TheDefault", {source("a"), source("b")}, "b", "b"},
      {"ADefaultMonitorMeansTheFirstInput",
       {source("out.monitor", true), source("mic")},
       "out.monitor",
       "mic"},
      {"OnlyMonitors", {source("out.monitor", true)}, "out.monitor", std::nullopt},
      {"NoDefault", {source("out.monitor", true), source("mic")}, "", "mic"},
      {"Nothing", {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSnapshot snapshot;
    snapshot.sources = c.sources;
    snapshot.defaultSourceName = c.defaultSource;
    const auto device = microphoneSource(snapshot);
    ASSERT_EQ(device.has_value(), c.expected.has_value());
    if (device) {
      EXPECT_EQ(device->name, *c.expected);
    }
  }
}

// A device the user named, by its name or description in any case, stands while it is there; the
// default stands in while it is not. A monitor is never taken for a named microphone.
TEST(ServerSnapshot, ANamedDeviceStandsWhileItIsThere) {
  ServerSnapshot snapshot;
  snapshot.sinks = {sink("speakers"), sink("usb_headset")};
  snapshot.sinks[1].description = "USB Headset";
  snapshot.defaultSinkName = "speakers";
  // "usb_headset" is also the start of "usb_headset_mic", yet that case expects "builtin_mic":
  // part of a name is no match.
  snapshot.sources = {source("speakers.monitor", true), source("builtin_mic"),
                      source("usb_headset_mic")};
  snapshot.sources[2].description = "USB Headset Microphone";
  snapshot.defaultSourceName = "builtin_mic";
  const struct {
    // Each wanted name is put to both lookups, so one that fits only an output leaves the
    // microphone at its default, and the reverse.
    const char* wanted;
    std::string output;
    std::string microphone;
  } cases[] = {
      {"", "speakers.monitor", "builtin_mic"},
      {"usb_headset", "usb_headset.monitor", "builtin_mic"},
      {"usb headset", "usb_headset.monitor", "builtin_mic"},  // the description, any case
      {"USB HEADSET MICROPHONE", "speakers.monitor", "usb_headset_mic"},
      {"speakers.monitor", "speakers.monitor", "builtin_mic"},  // a monitor is no microphone
      {"gone", "speakers.monitor", "builtin_mic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    // Both results are dereferenced unchecked, so every case here must yield a device; the
    // defaults present in the snapshot see to that.
    EXPECT_EQ(systemAudioSource(snapshot, c.wanted)->name, c.output);
    EXPECT_EQ(microphoneSource(snapshot, c.wanted)->name, c.microphone);
  }
  // Of the three sources one is a monitor, which leaves two inputs; the size is asserted before
  // indexing.
  const auto inputs = inputsDefaultFirst(snapshot);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].name, "builtin_mic");
}

}  // namespace
}  // namespace quillmere::policy
