// Which device each output records from, for what a sound server may offer.
#include "capture/policy/server_snapshot.h"

#include <gtest/gtest.h>

namespace quillmere::policy {
namespace {

// The monitor's name follows from the sink's: "headphones" gives "headphones.monitor", the name
// the cases below expect. The rate is set so that a test can see it carried over to the chosen
// source.
DeviceInfo sink(const std::string& name) {
  DeviceInfo device;
  device.name = name;
  device.monitorSourceName = name + ".monitor";
  device.rate = 48000;
  device.channels = 2;
  return device;
}

// The flag is set apart from the name, so a source called "out.monitor" counts as a monitor only
// if the caller says so.
DeviceInfo source(const std::string& name, bool monitor = false) {
  DeviceInfo device;
  device.name = name;
  device.isMonitor = monitor;
  return device;
}

TEST(ServerSnapshot, SystemAudioIsTheMonitorOfTheDefaultOutput) {
  ServerSnapshot snapshot;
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
    // Stops the test on a mismatch, so the expected name is only dereferenced when there is one.
    ASSERT_EQ(device.has_value(), c.expected.has_value());
    if (device) {
      EXPECT_EQ(device->name, *c.expected);
      EXPECT_TRUE(device->isMonitor);
      EXPECT_EQ(device->rate, 48000u);  // the output's format
      // The list of outputs must fall back as the choice of source does: with "bluetooth" gone,
      // both start from "speakers".
      EXPECT_EQ(outputsDefaultFirst(snapshot).front().name,
                c.defaultSink == "headphones" ? "headphones" : "speakers");
    }
  }
  EXPECT_FALSE(systemAudioSource(ServerSnapshot{}));
}

TEST(ServerSnapshot, TheMicrophoneIsNeverAMonitor) {
  // The first input means the first that is no monitor: with "out.monitor" listed before "mic",
  // "mic" is taken. Where there are only monitors, the answer is no device at all.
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

}  // namespace
}  // namespace quillmere::policy
