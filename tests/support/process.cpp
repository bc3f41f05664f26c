/*
 * Runs a child program with its standard streams redirected, collects what it prints and reports
 * how it ended. The constructor builds pipes and spawn actions, starts the child, then starts a
 * thread that alone reads and closes the output pipes. One mutex guards the collected output, the
 * requests to that thread and the exit result; an eventfd breaks the thread's poll when a request
 * is made, and a condition variable tells waiters of progress. The exit status is reaped once and
 * kept, so the waiting and killing methods can be called in any order.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/sigpipe_guard.h"

extern char** environ;

namespace quillmere::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Output still on its way after the child has exited is waited for at least this long.
constexpr auto kOutputDrainTime = std::chrono::seconds(2);

// Takes the number as an argument because posix_spawnp returns its error instead of setting errno.
std::string errorText(int error) {
  return std::strerror(error);
}

// Read end first, write end second. Close-on-exec keeps the child from inheriting stray ends: a
// child holding the write end of its own stdin would never see it end. The copies that dup2 makes
// in the child lose the flag and survive.
std::array<UniqueFd, 2> makePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot create a pipe: " + errorText(errno));
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Inherited entries are filtered first and the changes appended after. With clean and set = {HOME:
// /tmp/x}, the child gets the inherited PATH and HOME=/tmp/x, nothing else. A name both unset and
// set ends up set.
std::vector<std::string> buildEnvironment(const Environment& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    const bool removed = std::ranges::find(changes.unset, name) != changes.unset.end() ||
                         (changes.clean && name != "PATH");
    // A name about to be set is left out here, so it does not appear twice.
    if (!removed && !changes.set.contains(name)) {
      result.emplace_back(text);
    }
  }
  for (const auto& [name, value] : changes.set) {
    result.push_back(name + "=" + value);
  }
  return result;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn is
// done. The closing null marks the end of the array, as exec expects.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Owns the posix_spawn attribute objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// The child starts with no signal blocked or ignored, whatever the test's threads did: an
// ignored SIGPIPE would otherwise be inherited through exec.
void resetSignals(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // These two cannot be given another disposition, so they stay out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags the two sets above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ExitResult fromWaitStatus(int status) {
  ExitResult result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Rounds up, so 0.3 ms left gives 1 and 0 means that the deadline has really come; rounding down
// would end a wait early. The upper bound keeps the value within the int that poll takes.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

}  // namespace

// The other side wins: a name it sets leaves our unset list, and a name it unsets leaves our set.
// If it does both with one name, unset wins, as that loop runs last. Clean can be switched on here
// but not off.
Environment& Environment::merge(const Environment& other) {
  for (const auto& [name, value] : other.set) {
    set[name] = value;
    std::erase(unset, name);
  }
  for (const auto& name : other.unset) {
    set.erase(name);
    if (std::ranges::find(unset, name) == unset.end()) {
      unset.push_back(name);
    }
  }
  clean = clean || other.clean;
  return *this;
}

std::string ExitResult::describe() const {
  std::string text;
  if (exited) {
    text = "exited with status " + std::to_string(exitStatus);
  } else if (signaled) {
    text = "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  } else {
    text = "has not ended";
  }
  return timedOut ? "did not end in time and was killed: " + text : text;
}

ChildProcess::ChildProcess(ChildOptions options) {
  if (options.argv.empty()) {
    throw std::invalid_argument("a child process needs a program to run");
  }
  name_ = options.argv.front();

  // The write ends are locals, so our copies close when the constructor returns. Otherwise the
  // reader would not see end of file after the child exits, because this process would still hold
  // the pipe open.
  auto [outRead, outWrite] = makePipe();
  auto [errRead, errWrite] = makePipe();
  std::array<UniqueFd, 2> in;
  if (options.pipeStdin) {
    in = makePipe();
  }

  SpawnSetup setup;
  if (options.pipeStdin) {
    posix_spawn_file_actions_adddup2(&setup.actions, in[0].get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.captureStdout) {
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
  } else {
    const std::string path = options.stdoutPath ? options.stdoutPath->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), STDERR_FILENO);
  // The child carries out the actions in the order they are added, so these come after the
  // standard streams are in place.
  for (const auto& [childFd, ours] : options.passedFds)
    posix_spawn_file_actions_adddup2(&setup.actions, ours, childFd);
  for (const auto& [fd, path] : options.writtenFiles) {
    posix_spawn_file_actions_addopen(&setup.actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // Comes after the opens, so relative output paths are resolved against the test's working
  // directory, not the child's.
  if (options.workingDirectory) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory->c_str());
  }
  resetSignals(setup.attributes);

  std::vector<std::string> argv = options.argv;
  std::vector<std::string> envp = buildEnvironment(options.environment);
  auto argvPointers = pointersTo(argv);
  auto envpPointers = pointersTo(envp);
  const int error = posix_spawnp(&pid_, name_.c_str(), &setup.actions, &setup.attributes,
                                 argvPointers.data(), envpPointers.data());
  if (error != 0) {
    throw std::runtime_error("cannot start '" + name_ + "': " + errorText(error));
  }

  // Without pidfds (old kernels, some sandboxes) waiting falls back to polling waitpid.
  pidFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_.valid()) {
    // The destructor does not run when a constructor throws, so the child has to be ended here.
    killAndReap();
    throw std::runtime_error("cannot create an eventfd: " + errorText(errno));
  }
  if (options.pipeStdin) {
    // The read end stays behind in the local array and closes with it, so writing fails once the
    // child's side is gone.
    stdin_ = std::move(in[1]);
  }
  if (options.captureStdout) {
    out_.fd = std::move(outRead);
  } else {
    // Counts as ended from the start, so nobody waits for output that is not collected.
    out_.closed = true;
  }
  err_.fd = std::move(errRead);
  // Started last: the thread uses the descriptors and flags set above.
  reader_ = std::thread([this] { readOutput(); });
}

ChildProcess::~ChildProcess() {
  // The flag is set before the wake-up, so the woken reader finds it. Killing the child alone may
  // not end the reader, since a process the child started can still hold the pipes open.
  killAndReap();
  {
    std::lock_guard lock(mutex_);
    stopReading_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wakeFd_.get(), &one, sizeof one);
  reader_.join();
}

// Each round picks its descriptors under the lock, then polls and reads without it, so callers are
// not held up. That works because no other thread closes these descriptors while this one runs.
void ChildProcess::readOutput() {
  std::array<char, 65536> buffer{};
  for (;;) {
    std::array<pollfd, 3> fds{};
    {
      std::lock_guard lock(mutex_);
      if (closeOutRequested_ && !out_.closed) {
        out_.fd.reset();
        out_.closed = true;
        changed_.notify_all();
      }
      if (stopReading_ || (out_.closed && err_.closed)) {
        return;
      }
      // poll skips negative descriptors and reports no events for them, so a paused or closed
      // stream keeps its slot. While stdout is paused its pipe fills up, and the child's blocking
      // writes then wait.
      fds[0] = {out_.closed || outPaused_ ? -1 : out_.fd.get(), POLLIN, 0};
      fds[1] = {err_.closed ? -1 : err_.fd.get(), POLLIN, 0};
      fds[2] = {wakeFd_.get(), POLLIN, 0};
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Cannot happen with valid descriptors; still, nobody must wait for this thread forever.
      std::lock_guard lock(mutex_);
      out_.closed = err_.closed = true;
      changed_.notify_all();
      return;
    }
    // Reading sets the eventfd's counter back to zero; left alone, it would make every later poll
    // return at once. Several wake-ups may merge into one, which is fine as the flags are checked
    // anew each round.
    if (fds[2].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto ignored = ::read(wakeFd_.get(), &count, sizeof count);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      // A hang-up also leads here: read still hands over what is left in the pipe and gives 0 only
      // after that, so the last output is kept.
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      std::lock_guard lock(mutex_);
      Stream& stream = i == 0 ? out_ : err_;
      if (got > 0) {
        stream.data.append(buffer.data(), static_cast<std::size_t>(got));
      } else {
        stream.fd.reset();
        stream.closed = true;
      }
      changed_.notify_all();
    }
  }
}

std::string ChildProcess::stdoutBytes() const {
  std::lock_guard lock(mutex_);
  return out_.data;
}

std::size_t ChildProcess::stdoutSize() const {
  std::lock_guard lock(mutex_);
  return out_.data.size();
}

std::string ChildProcess::stderrText() const {
  std::lock_guard lock(mutex_);
  return err_.data;
}

// Also returns early when stdout ends: waiting for 100 bytes from a child that closes it after 60
// gives false without sitting out the timeout.
bool ChildProcess::waitForStdoutBytes(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return out_.data.size() >= count || out_.closed; });
  return out_.data.size() >= count;
}

// Searches everything collected so far, so text printed before the call counts, and so does text
// split over two reads.
bool ChildProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout,
                    [&] { return err_.data.find(text) != std::string::npos || err_.closed; });
  return err_.data.find(text) != std::string::npos;
}

bool ChildProcess::writeStdin(std::string_view bytes) {
  if (!stdin_.valid()) {
    return false;
  }
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test process
  // itself.
  SigpipeGuard guard;
  while (!bytes.empty()) {
    const ssize_t written = ::write(stdin_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // A write may take only part of the bytes; the loop goes on with the rest and blocks while the
    // pipe is full.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void ChildProcess::closeStdin() {
  stdin_.reset();
}

void ChildProcess::closeStdoutReader() {
  std::unique_lock lock(mutex_);
  // The wait below releases the lock, which the reader needs to carry out the request.
  closeOutRequested_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wakeFd_.get(), &one, sizeof one);
  // Returns once the reader has really closed it, so the child's next write is sure to fail.
  changed_.wait(lock, [&] { return out_.closed || stopReading_; });
}

// Takes hold from the reader's next round: a read already under way may still add up to one buffer
// of output.
void ChildProcess::pauseStdout() {
  {
    std::lock_guard lock(mutex_);
    outPaused_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wakeFd_.get(), &one, sizeof one);
}

void ChildProcess::resumeStdout() {
  {
    std::lock_guard lock(mutex_);
    outPaused_ = false;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wakeFd_.get(), &one, sizeof one);
}

bool ChildProcess::sendSignal(int signal) {
  // Reaping happens under the same lock, so it cannot slip in between the check and the kill.
  std::lock_guard lock(mutex_);
  // Until it is reaped the pid cannot be reused, so this never hits a stranger.
  return !result_ && ::kill(pid_, signal) == 0;
}

// Not a mere query: if the child has ended, this reaps it and keeps the result.
bool ChildProcess::running() {
  return !reapIfExited();
}

std::optional<ExitResult> ChildProcess::reapIfExited() {
  std::lock_guard lock(mutex_);
  // waitpid hands out a status only once, so it is stored and later calls return the stored one.
  // While the child runs, waitpid gives 0 and the result stays empty.
  if (!result_) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      result_ = fromWaitStatus(status);
    } else if (reaped < 0 && errno == ECHILD) {
      result_ = ExitResult{};  // reaped by someone else; nothing more to learn
    }
  }
  return result_;
}

ExitResult ChildProcess::killAndReap() {
  std::lock_guard lock(mutex_);
  // A child already reaped keeps its real result and is sent nothing.
  if (!result_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t reaped = 0;
    do {
      reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    result_ = reaped == pid_ ? fromWaitStatus(status) : ExitResult{};
  }
  return *result_;
}

void ChildProcess::waitForOutputEnd(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // A child that exits at the very end of its timeout still gets two seconds for its output; one
  // that exits early gets the rest of the timeout if that is longer. Running out of time here does
  // not change the exit result.
  changed_.wait_until(lock, std::max(deadline, Clock::now() + kOutputDrainTime),
                      [&] { return (out_.closed && err_.closed) || stopReading_; });
}

// An empty result means the child is still running and has been left alone. The exit is checked
// before the time, so a timeout of zero still looks once.
std::optional<ExitResult> ChildProcess::tryWait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto result = reapIfExited()) {
      waitForOutputEnd(deadline);
      return result;
    }
    const int left = remainingMs(deadline);
    if (left == 0) {
      return std::nullopt;
    }
    // A pidfd becomes readable when the process exits, so this sleeps until then; without one, the
    // loop looks again every 5 ms.
    if (pidFd_.valid()) {
      pollfd exited{pidFd_.get(), POLLIN, 0};
      ::poll(&exited, 1, left);
    } else {
      ::poll(nullptr, 0, std::min(left, 5));
    }
  }
}

ExitResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (auto result = tryWait(timeout)) {
    return *result;
  }
  // If the child ended just after the timeout, its own status is reported, still marked as timed
  // out.
  ExitResult result = killAndReap();
  result.timedOut = true;
  ADD_FAILURE() << "'" << name_ << "' did not end within " << timeout.count()
                << " ms and was killed; its stderr: " << oneLine(stderrText());
  return result;
}

// Unlike wait(), needing the kill is no test failure here; only timedOut tells of it. A child
// already reaped gets no signal, and its stored result comes back.
ExitResult ChildProcess::terminate(std::chrono::milliseconds grace) {
  sendSignal(SIGTERM);
  if (auto result = tryWait(grace)) {
    return *result;
  }
  ExitResult result = killAndReap();
  result.timedOut = true;
  return result;
}

// Joins the lines that are not empty: "a\n\nb\n" becomes "a | b".
std::string oneLine(std::string_view text) {
  std::string result;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (!line.empty()) {
      result += result.empty() ? "" : " | ";
      result += line;
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return result;
}

CommandResult runCommand(std::vector<std::string> argv, const Environment& environment,
                         std::chrono::milliseconds timeout) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.environment = environment;
  ChildProcess child(std::move(options));
  CommandResult result;
  if (auto exit = child.tryWait(timeout)) {
    result.exit = *exit;
  } else {
    child.sendSignal(SIGKILL);
    // Waits through tryWait() because that also waits for the output to end, so what was printed
    // before the kill is collected before it is copied below.
    result.exit = child.tryWait(kOutputDrainTime).value_or(ExitResult{});
    result.exit.timedOut = true;
  }
  result.out = child.stdoutBytes();
  result.err = child.stderrText();
  return result;
}

}  // namespace quillmere::testing
