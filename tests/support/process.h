#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/unique_fd.h"

namespace quillmere::testing {

// Changes to the test's own environment for one child: `set` wins over `unset`.
struct Environment {
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  // Start from nothing but PATH, whatever the test's own environment holds.
  bool clean = false;

  // Adds the other's changes on top of these.
  Environment& merge(const Environment& other);
};

struct ExitResult {
  bool exited = false;
  int exitStatus = -1;
  bool signaled = false;
  int signal = 0;
  bool timedOut = false;  // it outlived the timeout and was killed with SIGKILL

  bool succeeded() const { return exited && exitStatus == 0; }
  // "exited with status 2", "killed by signal 13 (Broken pipe)", ...
  std::string describe() const;
};

struct ChildOptions {
  // argv[0] is looked up in PATH; a relative path is taken from the working directory.
  std::vector<std::string> argv;
  Environment environment;
  std::optional<std::filesystem::path> workingDirectory;
  bool pipeStdin = false;     // otherwise the child reads /dev/null
  bool captureStdout = true;  // otherwise it goes to /dev/null, or to stdoutPath
  // With captureStdout false: the file the child's stdout is opened on (created, truncated).
  std::optional<std::filesystem::path> stdoutPath;
  // Further descriptors the child gets, each opened for writing on a file (created, truncated).
  std::vector<std::pair<int, std::filesystem::path>> writtenFiles;
  // Descriptors of the test's own the child gets, each at the number given first.
  std::vector<std::pair<int, int>> passedFds;
};

// A running program whose stdout and stderr are collected while it runs. A child still running
// when this is destroyed is killed.
class ChildProcess {
 public:
  explicit ChildProcess(ChildOptions options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

  std::string stdoutBytes() const;
  std::size_t stdoutSize() const;
  std::string stderrText() const;
  bool waitForStdoutBytes(std::size_t count, std::chrono::milliseconds timeout);
  // False as soon as stderr is closed without the text in it, so a dead child fails fast.
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout);

  // Only with pipeStdin, and from one thread at a time. False once the child stopped reading;
  // never raises SIGPIPE in the test.
  bool writeStdin(std::string_view bytes);
  void closeStdin();

  // Closes our end of the child's stdout, so its next write fails with SIGPIPE.
  void closeStdoutReader();
  // Stops reading the child's stdout, as a reader that stalls; its writes block once the pipe
  // is full. Reading resumes with resumeStdout().
  void pauseStdout();
  void resumeStdout();

  // False if the child has already been reaped.
  bool sendSignal(int signal);
  bool running();

  // Nothing if it still runs after the timeout; it is not killed then.
  std::optional<ExitResult> tryWait(std::chrono::milliseconds timeout);
  // Kills it and records a test failure if it does not end in time.
  ExitResult wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL once the grace time has passed; never a test failure.
  ExitResult terminate(std::chrono::milliseconds grace);

 private:
  struct Stream {
    UniqueFd fd;
    std::string data;
    bool closed = false;
  };

  void readOutput();
  std::optional<ExitResult> reapIfExited();
  ExitResult killAndReap();
  void waitForOutputEnd(std::chrono::steady_clock::time_point deadline);

  std::string name_;
  pid_t pid_ = -1;
  UniqueFd pidFd_;
  UniqueFd stdin_;
  UniqueFd wakeFd_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  bool closeOutRequested_ = false;
  bool outPaused_ = false;
  bool stopReading_ = false;
  std::optional<ExitResult> result_;
  std::thread reader_;
};

// Text that may span lines as one line, the lines joined with " | ".
std::string oneLine(std::string_view text);

struct CommandResult {
  ExitResult exit;
  std::string out;
  std::string err;
};

// Runs a short command to the end; one that outlives the timeout is killed (exit.timedOut).
CommandResult runCommand(std::vector<std::string> argv, const Environment& environment,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quillmere::testing
