// The events channel's writer: one JSON line per event whatever the names hold, never waiting
// for a reader that lags (it keeps a bounded number of lines, then counts what it drops and says
// so), and a reader that is gone ends the writing, not the process.
#include "io/event_outlet.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quillmere {
namespace {

std::string readAll(int fd) {
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    all.append(buffer, std::size_t(n));
  return all;
}

TEST(EventLine, IsOneObjectInOrderWhateverTheNamesHold) {
  const std::string line = eventLine({.event = "device",
                                      .source = "microphone",
                                      .sample = 48000,
                                      .text = {{"name", "mic\n\"1\"\xff"}, {"why", "fallback"}},
                                      .numbers = {{"pid", -1}}});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.starts_with(R"({"event":"device","source":"microphone","sample":48000,)"))
      << line;
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["name"], "mic\n\"1\"\xef\xbf\xbd");
  EXPECT_EQ(parsed["pid"], -1);
  EXPECT_EQ(eventLine({.event = "back", .sample = 5}), R"({"event":"back","sample":5})");
}

TEST(EventOutlet, AReaderThatLagsLosesOnlyWhatIsCountedAndIsToldSo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  EventOutlet outlet(fds[1], 8);
  const std::string padding(300, 'x');
  for (int i = 0; i < 100; ++i)
    outlet.put({.event = "gap", .sample = std::uint64_t(i), .text = {{"cause", padding}}});
  EXPECT_GT(outlet.dropped(), 0u);
  EXPECT_LE(outlet.waiting(), 8u);
  std::string read = readAll(fds[0]);
  outlet.flush();
  read += readAll(fds[0]);
  outlet.put({.event = "back", .sample = 100});
  read += readAll(fds[0]);
  // Whole lines in order, then how many went, then what came after.
  std::vector<nlohmann::json> lines;
  for (std::size_t at = 0, end; (end = read.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(nlohmann::json::parse(read.substr(at, end - at)));
  ASSERT_GE(lines.size(), 3u);
  const std::uint64_t kept = lines.size() - 2;
  for (std::uint64_t i = 0; i < kept; ++i)
    EXPECT_EQ(lines[i]["sample"], i);
  EXPECT_EQ(lines[kept]["event"], "dropped");
  EXPECT_EQ(lines[kept]["count"], 100 - kept);
  EXPECT_EQ(lines[kept + 1]["event"], "back");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventOutlet, AReaderThatIsGoneEndsTheWritingNotTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  EventOutlet outlet(fds[1]);
  outlet.put({.event = "silent", .sample = 0});  // SIGPIPE's default would end the test here
  EXPECT_TRUE(outlet.broken());
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE left for later";
  ::close(fds[1]);
}

}  // namespace
}  // namespace quillmere
