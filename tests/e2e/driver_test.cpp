// The tool as a process: status lines, exit statuses and signals, as a parent sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace quillmere::testing {
namespace {

// No server anywhere: every mode fails at once with one "ERROR:" line, nothing on standard
// output, exit status 1.
TEST(Driver, WithoutAServerEveryModeFailsWithOneErrorLine) {
  SoundServer server({.withSink = false, .withMicrophone = false});
  const Environment nowhere = server.environmentWithoutServer();
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--stream"}, {"--stream-both"}, {(dir / "x.caf").string(), "1"}}) {
    SCOPED_TRACE(args[0]);
    auto tool = startTool(args, nowhere);
    const ExitResult result = tool->wait(10s);
    EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
    const std::string err = tool->stderrText();
    EXPECT_TRUE(err.starts_with("ERROR:Could not connect to the sound server: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_EQ(tool->stdoutSize(), 0u);
  }
}

// A server socket that takes the connection and never answers holds the tool before "STARTED".
class SilentSocket {
 public:
  explicit SilentSocket(const std::filesystem::path& path) : path_(path) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
  }
  // True once a client connected: it is then past its start-up and waiting for an answer.
  bool waitForClient(std::chrono::milliseconds timeout) {
    pollfd ready{listener_.get(), POLLIN, 0};
    if (::poll(&ready, 1, int(timeout.count())) != 1)
      return false;
    client_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return client_.valid();
  }

 private:
  std::filesystem::path path_;
  UniqueFd listener_;
  UniqueFd client_;
};

// SIGTERM in a streaming mode before capture runs: the SIGTERM line alone, exit status 0.
TEST(Driver, SigtermBeforeStartedInStreamingModes) {
  for (const char* mode : {"--stream", "--stream-both"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    SilentSocket socket(dir / "native");
    Environment environment;
    environment.set["PULSE_SERVER"] = "unix:" + (dir / "native").string();
    // A cookie of its own: tests that run beside it must not race for the user's.
    environment.set["PULSE_COOKIE"] = (dir / "cookie").string();
    auto tool = startTool({mode}, environment);
    ASSERT_TRUE(socket.waitForClient(10s));
    tool->sendSignal(SIGTERM);
    const ExitResult result = tool->wait(10s);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
    EXPECT_EQ(tool->stderrText(), sigtermLine);
    EXPECT_EQ(sigtermLine.size(), 30u);
    EXPECT_EQ(tool->stdoutSize(), 0u);
  }
}

// Runs the tool under ptrace until it makes its first thread (the sound server's, or a queue's)
// and says whether SIGTERM had a handler by then. Nothing when it never got that far.
std::optional<bool> sigtermCaughtByTheFirstThread(const std::string& argument) {
  const ChildOptions options = toolOptions({argument}, {});
  const pid_t child = ::fork();
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    // A server that is not there: the tool still makes its threads, then fails.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quillmere-test", 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : options.argv)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);  // stopped at the exec
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
  std::optional<bool> caught;
  for (;;) {
    if (::waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status))
      break;  // ended without a thread
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_CLONE << 8))) {
      std::ifstream proc("/proc/" + std::to_string(child) + "/status");
      for (std::string line; std::getline(proc, line);) {
        if (line.starts_with("SigCgt:"))
          caught = (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
      }
      ::kill(child, SIGKILL);
      while (::waitpid(-1, &status, __WALL) > 0 || errno == EINTR) {
      }
      break;
    }
    const int pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    ::ptrace(PTRACE_CONT, child, nullptr, pass);
  }
  return caught;
}

// A parent may stop a stream the moment it starts it: in the streaming modes SIGTERM has its
// handler before the tool makes any thread or talks to the server, so the line comes whenever
// the signal does, once the program runs at all. File mode leaves SIGTERM alone.
TEST(Driver, SigtermIsHandledBeforeAnyOtherWork) {
  TempDir dir;
  const std::pair<std::string, bool> cases[] = {
      {"--stream", true}, {"--stream-both", true}, {(dir / "recording.caf").string(), false}};
  for (const auto& [argument, caught] : cases) {
    SCOPED_TRACE(argument);
    const auto seen = sigtermCaughtByTheFirstThread(argument);
    ASSERT_TRUE(seen.has_value()) << "the tool made no thread";
    EXPECT_EQ(*seen, caught);
  }
}

// --echo-cancel cleans the microphone, so without --stream-both there is nothing to clean: one
// line and exit status 1 before anything else, no audio, no file. So too a value it does not take.
TEST(Driver, EchoCancelWithoutBothSourcesIsRefused) {
  TempDir dir;
  const std::string noMicrophone =
      "ERROR:--echo-cancel needs --stream-both: there is no microphone to clean\n";
  const struct {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"--stream", "--echo-cancel"}, noMicrophone},
      {{"--echo-cancel", "--stream"}, noMicrophone},
      {{"--stream", "--echo-cancel=keep"}, noMicrophone},
      {{(dir / "take.wav").string(), "1", "--echo-cancel"}, noMicrophone},
      {{"--stream-both", "--echo-cancel=on"},
       "ERROR:--echo-cancel takes no value but keep: --echo-cancel, or --echo-cancel=keep for the "
       "microphone as heard beside it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    auto tool = startTool(c.arguments, {});
    const ExitResult result = tool->wait(10s);
    EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
    EXPECT_EQ(tool->stderrText(), c.line);
    EXPECT_EQ(tool->stdoutSize(), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A rate the tool cannot deliver is refused in every mode with one line and exit status 1,
// before any audio or file.
TEST(Driver, ARateOutOfRangeIsRefused) {
  TempDir dir;
  const std::vector<std::vector<std::string>> commands = {
      {"--stream", "--rate=7999"},
      {"--stream-both", "--rate=96000"},
      {(dir / "take.wav").string(), "1", "--rate=16kHz"},
  };
  for (const auto& arguments : commands) {
    SCOPED_TRACE(arguments.back());
    auto tool = startTool(arguments, {});
    const ExitResult result = tool->wait(10s);
    EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
    EXPECT_EQ(tool->stderrText(),
              "ERROR:--rate needs a whole number of samples per second from 8000 to 48000: "
              "--rate=HZ\n");
    EXPECT_EQ(tool->stdoutSize(), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// --events-fd names a descriptor the tool may write to, and none of the three it has for status
// and audio: otherwise one line and exit status 1 before anything else.
TEST(Driver, AnEventsDescriptorThatCannotBeWrittenIsRefused) {
  for (const char* events : {"--events-fd=9", "--events-fd=1", "--events-fd=", "--events-fd=x"}) {
    SCOPED_TRACE(events);
    auto tool = startTool({"--stream", events}, {});
    const ExitResult result = tool->wait(10s);
    EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
    EXPECT_EQ(tool->stderrText(),
              "ERROR:--events-fd needs a descriptor open for writing, other than 0, 1 and 2: "
              "--events-fd=N\n");
    EXPECT_EQ(tool->stdoutSize(), 0u);
  }
}

class WithServer : public OnEachServer {
 protected:
  SoundServer server_{{.kind = kind()}};
};

// Streaming ends by SIGTERM with its line and status 0, by SIGINT and by a closed reader with
// the signal's default action and no further line.
TEST_P(WithServer, SignalsEndStreamingAsTheirDefaultsSay) {
  const struct {
    const char* mode;
    int signal;  // 0: close the reader instead
    bool exitsZero;
    std::string stderrText;
  } cases[] = {
      {"--stream", SIGTERM, true, "STARTED\n" + sigtermLine},
      {"--stream-both", SIGTERM, true, "STARTED\n" + sigtermLine},
      {"--stream", SIGINT, false, "STARTED\n"},
      {"--stream-both", SIGINT, false, "STARTED\n"},
      {"--stream", 0, false, "STARTED\n"},
  };
  MicrophoneFeeder microphone = server_.feedMicrophone({});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " signal " << c.signal);
    auto tool = startTool({c.mode}, server_.environment());
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    ASSERT_TRUE(tool->waitForStdoutBytes(2, 10s));
    if (c.signal) {
      tool->sendSignal(c.signal);
    } else {
      tool->closeStdoutReader();
    }
    const ExitResult result = tool->wait(10s);
    if (c.exitsZero) {
      EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
    } else {
      EXPECT_TRUE(result.signaled && result.signal == (c.signal ? c.signal : SIGPIPE))
          << result.describe();
    }
    EXPECT_EQ(tool->stderrText(), c.stderrText);
  }
}

// SIGTERM in file mode keeps its default action: no line after "STARTED", no "DONE:".
TEST_P(WithServer, SigtermInFileModeEndsByTheSignal) {
  TempDir dir;
  auto tool = startTool({(dir / "long.caf").string(), "60"}, server_.environment());
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  tool->sendSignal(SIGTERM);
  const ExitResult result = tool->wait(10s);
  EXPECT_TRUE(result.signaled && result.signal == SIGTERM) << result.describe();
  EXPECT_EQ(tool->stderrText(), "STARTED\n");
  EXPECT_EQ(tool->stdoutSize(), 0u);
}

QUILLMERE_ON_EACH_SERVER(WithServer);

class MissingDevices : public OnEachServer {};

// Nothing to capture. With no output at all PulseAudio leaves nothing to record: "No display
// found"; PipeWire offers its dummy output instead, and the tool records its silence. In
// two-source mode a server without a microphone is refused rather than passing a monitor off as
// one.
TEST_P(MissingDevices, AreRefusedOrStandInForAsTheServerDoes) {
  {
    SoundServer noSink({.kind = kind(), .withSink = false, .withMicrophone = true});
    auto tool = startTool({"--stream"}, noSink.environment());
    if (pipewire()) {
      ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
      ASSERT_TRUE(tool->waitForStdoutBytes(3200, 10s));
      const auto samples = decodeS16le(tool->stdoutBytes());
      EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 0);
      tool->sendSignal(SIGTERM);
      EXPECT_TRUE(tool->wait(10s).succeeded());
    } else {
      const ExitResult result = tool->wait(10s);
      EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
      EXPECT_EQ(tool->stderrText(), "ERROR:No display found\n");
      EXPECT_EQ(tool->stdoutSize(), 0u);
    }
  }
  {
    SoundServer noMicrophone({.kind = kind(), .withSink = true, .withMicrophone = false});
    auto tool = startTool({"--stream-both"}, noMicrophone.environment());
    const ExitResult result = tool->wait(10s);
    EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
    EXPECT_EQ(tool->stderrText(), "ERROR:No microphone found\n");
    EXPECT_EQ(tool->stdoutSize(), 0u);
  }
}

QUILLMERE_ON_EACH_SERVER(MissingDevices);

}  // namespace
}  // namespace quillmere::testing
