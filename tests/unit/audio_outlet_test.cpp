// Standard output's outlet: straight through while the reader keeps up, held while it does not,
// and, past its bound, the oldest audio replaced by as many zeros, so each source's sample count
// stays the clock; frames whole and in order, whatever the descriptor.
#include "io/audio_outlet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

std::vector<std::int16_t> chunk(std::size_t samples, std::int16_t first) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i)
    out[i] = std::int16_t(first + std::int16_t(i % 1000));
  return out;
}

std::vector<std::byte> readAll(int fd) {
  std::vector<std::byte> bytes;
  std::byte buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// Each source's samples, from a framed stream; false if a frame is cut or has a bad type.
bool unframe(const std::vector<std::byte>& bytes, std::map<int, std::vector<std::int16_t>>& out,
             std::vector<int>& order) {
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) {
    const int type = int(bytes[at]);
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= std::uint32_t(bytes[at + 1 + i]) << (8 * i);
    if (type < 1 || type > 3 || at + 5 + length > bytes.size())
      return false;
    auto& samples = out[type];
    for (std::size_t i = 0; i < length; i += 2) {
      samples.push_back(
          std::int16_t(std::uint16_t(bytes[at + 5 + i]) | std::uint16_t(bytes[at + 6 + i]) << 8));
    }
    order.push_back(type);
    at += 5 + length;
  }
  return at == bytes.size();
}

// A reader that takes nothing for a while: capture never waits, each source (system audio, the
// microphone, the microphone as heard) holds up to its bound, and what it had to drop comes back
// as zeros of its length, before the audio that stayed, so every source still has every sample
// of its clock, under its own type. Whole frames, in order.
TEST(AudioOutlet, AStalledReaderGetsZerosInPlaceOfWhatCouldNotBeKept) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr std::size_t bound = 16000;  // a second per source
  std::vector<std::int16_t> last[4];
  std::size_t put[4] = {0, 0, 0, 0};
  const std::int16_t firstOf[4] = {0, 1000, -3000, 7000};
  {
    auto owned = std::make_unique<AudioOutlet>(fds[1], AudioOutlet::Framing::framed, bound);
    AudioOutlet& outlet = *owned;
    EXPECT_FALSE(outlet.blocking());
    // 20 s of the three sources against a pipe of 64 KiB that nobody reads.
    for (int i = 0; i < 1000; ++i) {
      for (const std::uint8_t type : {std::uint8_t(1), std::uint8_t(2), std::uint8_t(3)}) {
        last[type] = chunk(320, firstOf[type]);
        ASSERT_EQ(outlet.put(type, std::as_bytes(std::span(last[type]))), 0);
        put[type] += 320;
      }
    }
    EXPECT_EQ(outlet.waitingSamples(1), bound);
    for (const std::uint8_t type : {std::uint8_t(1), std::uint8_t(2), std::uint8_t(3)})
      EXPECT_GT(outlet.droppedSamples(type), 0u);
    ::close(fds[1]);
    // The reader comes back: everything waiting goes out as it reads.
    std::vector<std::byte> bytes;
    std::thread reader([&] { bytes = readAll(fds[0]); });
    EXPECT_TRUE(outlet.drain(5000));
    owned.reset();  // its own hold on the pipe goes with it
    reader.join();
    std::map<int, std::vector<std::int16_t>> sources;
    std::vector<int> order;
    ASSERT_TRUE(unframe(bytes, sources, order));
    for (const int type : {1, 2, 3}) {
      SCOPED_TRACE(type);
      const auto& got = sources[type];
      EXPECT_EQ(got.size(), put[type]);
      // Only its own audio (or zeros) under its type.
      EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](std::int16_t v) {
        return v == 0 || (v >= firstOf[type] && v < firstOf[type] + 1000);
      }));
      // The newest second is intact at the end, and zeros stand before it where audio was lost.
      ASSERT_GE(got.size(), bound);
      EXPECT_TRUE(std::equal(last[type].begin(), last[type].end(), got.end() - 320));
      const std::size_t zeros = std::size_t(std::count(got.begin(), got.end(), std::int16_t(0)));
      EXPECT_GE(zeros, got.size() - bound - 65536);
    }
  }
  ::close(fds[0]);
}

// Where the reader keeps up, and on every kind of descriptor a parent may give, the stream is
// exactly what was put, in order; a descriptor that cannot be written is an error, and nothing
// follows it.
TEST(AudioOutlet, EveryDescriptorGetsExactlyTheStream) {
  const auto samples = chunk(1000, 7);
  const auto bytes = std::as_bytes(std::span(samples));
  for (const char* kind : {"pipe", "socket", "file"}) {
    SCOPED_TRACE(kind);
    int fds[2];
    std::string path;
    if (std::string(kind) == "pipe") {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    } else if (std::string(kind) == "socket") {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      char name[] = "/tmp/outlet-test-XXXXXX";
      fds[1] = ::mkstemp(name);
      path = name;
      fds[0] = ::open(name, O_RDONLY | O_CLOEXEC);
    }
    std::vector<std::byte> got;
    std::thread reader;
    if (path.empty())
      reader = std::thread([&] { got = readAll(fds[0]); });
    {
      AudioOutlet outlet(fds[1], AudioOutlet::Framing::raw, 16000);
      for (int i = 0; i < 100; ++i)
        ASSERT_EQ(outlet.put(1, bytes), 0);
      EXPECT_TRUE(outlet.drain(5000));
      ::close(fds[1]);
    }
    if (path.empty()) {
      reader.join();
    } else {
      got = readAll(fds[0]);  // the file, read once it is complete
      ::unlink(path.c_str());
    }
    ::close(fds[0]);
    ASSERT_EQ(got.size(), 100 * bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.end() - std::ptrdiff_t(bytes.size())));
  }

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  AudioOutlet outlet(full, AudioOutlet::Framing::framed, 16000);
  EXPECT_EQ(outlet.put(1, bytes), ENOSPC);
  EXPECT_EQ(outlet.put(2, bytes), ENOSPC);
  ::close(full);
}

}  // namespace
}  // namespace quillmere
