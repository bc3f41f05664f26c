#pragma once

#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sound_server.h"

namespace quillmere::testing {

using namespace std::chrono_literals;

// The SIGTERM line as the tool writes it.
inline const std::string sigtermLine = "SIGTERM received \xE2\x80\x94 stopping\n";

// How to run the built tool with the given arguments. QUILLMERE_TEST_BINARY names another build
// of it, e.g. the ThreadSanitizer one, whose reports then fail the stderr checks.
inline ChildOptions toolOptions(std::vector<std::string> arguments, const Environment& environment,
                                std::optional<std::filesystem::path> cwd = {}) {
  ChildOptions options;
  const char* other = std::getenv("QUILLMERE_TEST_BINARY");
  options.argv.push_back(other && *other ? other : QUILLMERE_BINARY);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment = environment;
  options.workingDirectory = std::move(cwd);
  return options;
}

// The built tool as a child process whose output the test collects.
inline std::unique_ptr<ChildProcess> startTool(std::vector<std::string> arguments,
                                               const Environment& environment,
                                               std::optional<std::filesystem::path> cwd = {}) {
  return std::make_unique<ChildProcess>(
      toolOptions(std::move(arguments), environment, std::move(cwd)));
}

// A test that runs once on each sound server the tool runs on.
class OnEachServer : public ::testing::TestWithParam<ServerKind> {
 protected:
  ServerKind kind() const { return GetParam(); }
  bool pipewire() const { return kind() == ServerKind::pipewire; }
};

// A test that runs on each server and, on PipeWire, through each of its protocols: its own (as
// the tool prefers it) and its PulseAudio server (the tool's fallback).
struct ServerPath {
  ServerKind kind;
  SoundServer::Protocol protocol;
};

class OnEachPath : public ::testing::TestWithParam<ServerPath> {
 protected:
  ServerKind kind() const { return GetParam().kind; }
  bool pipewire() const { return kind() == ServerKind::pipewire; }
  // PipeWire reached through its own protocol.
  bool nativePipewire() const {
    return pipewire() && GetParam().protocol == SoundServer::Protocol::native;
  }
  Environment environment(const SoundServer& server) const {
    return server.environment(GetParam().protocol);
  }
};

#define QUILLMERE_ON_EACH_PATH(suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(                                                                \
      Servers, suite,                                                                      \
      ::testing::Values(ServerPath{ServerKind::pulseaudio, SoundServer::Protocol::native}, \
                        ServerPath{ServerKind::pipewire, SoundServer::Protocol::native},   \
                        ServerPath{ServerKind::pipewire, SoundServer::Protocol::pulse}),   \
      [](const auto& info) {                                                               \
        return std::string(toString(info.param.kind)) +                                    \
               (info.param.kind == ServerKind::pipewire &&                                 \
                        info.param.protocol == SoundServer::Protocol::pulse                \
                    ? "ThroughPulse"                                                       \
                    : "");                                                                 \
      })

#define QUILLMERE_ON_EACH_SERVER(suite)                                                     \
  INSTANTIATE_TEST_SUITE_P(Servers, suite,                                                  \
                           ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire), \
                           [](const auto& info) { return std::string(toString(info.param)); })

// One frame of the two-source stream.
struct Frame {
  std::uint8_t type;
  std::string payload;
};

// Walks the stream from its first byte: a 5-byte header, then exactly its length, to the end.
// Stops at a frame cut short by the end of the capture; `whole` says whether it ended in step.
struct FrameWalk {
  std::vector<Frame> frames;
  std::size_t leftover = 0;  // bytes of a frame cut off at the end
  bool badType = false;
  bool oddLength = false;
};

// Types past `highestType` are bad (3, the microphone as heard, comes only when asked for).
inline FrameWalk walkFrames(const std::string& bytes, std::uint8_t highestType = 2) {
  FrameWalk walk;
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) {
    const auto type = std::uint8_t(bytes[at]);
    const std::uint32_t length = std::uint32_t(std::uint8_t(bytes[at + 1])) |
                                 std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 |
                                 std::uint32_t(std::uint8_t(bytes[at + 3])) << 16 |
                                 std::uint32_t(std::uint8_t(bytes[at + 4])) << 24;
    if (type < 1 || type > highestType)
      walk.badType = true;
    if (length % 2 != 0 || length == 0)
      walk.oddLength = true;
    if (walk.badType || walk.oddLength || at + 5 + length > bytes.size())
      break;
    walk.frames.push_back({type, bytes.substr(at + 5, length)});
    at += 5 + length;
  }
  walk.leftover = bytes.size() - at;
  return walk;
}

}  // namespace quillmere::testing
