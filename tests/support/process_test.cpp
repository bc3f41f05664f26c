/*
 * Exercises ChildProcess with real programs, mostly small sh scripts, so sh, yes and sleep must be
 * in PATH. Options come from two helpers, and the tests synchronise on what the child prints
 * rather than on fixed delays. Calling wait() reaps the child and yields the result to compare;
 * the 5 s limits are ceilings for a slow machine.
 */
#include "support/process.h"

#include <signal.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;

ChildOptions run(std::vector<std::string> argv) {
  ChildOptions options;
  options.argv = std::move(argv);
  return options;
}

ChildOptions shell(const std::string& script) {
  return run({"sh", "-c", script});
}

TEST(ChildProcess, RunsWithTheGivenEnvironmentAndDirectoryAndCapturesBothStreams) {
  ::setenv("QUILLMERE_TEST_REMOVED", "still here", 1);
  TempDir dir;
  // The form ${NAME-gone} gives "gone" only for an unset variable, not for an empty one, so this
  // tells removal from blanking.
  ChildOptions options = shell(
      "echo \"$QUILLMERE_TEST_ADDED/${QUILLMERE_TEST_REMOVED-gone}/$(pwd)\"; echo oops >&2; "
      "exit 3");
  options.environment.set = {{"QUILLMERE_TEST_ADDED", "added"}};
  options.environment.unset = {"QUILLMERE_TEST_REMOVED"};
  options.workingDirectory = dir.path();
  ChildProcess child(std::move(options));

  const ExitResult result = child.wait(5s);
  ::unsetenv("QUILLMERE_TEST_REMOVED");
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(child.stdoutBytes(), "added/gone/" + dir.path().string() + "\n");
  EXPECT_EQ(child.stderrText(), "oops\n");
}

TEST(ChildProcess, ClosingTheStdoutReaderBreaksTheChildsPipe) {
  // Even when the test itself ignores SIGPIPE, which children would otherwise inherit.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  // This must start while SIGPIPE is ignored here, because an ignored signal stays ignored across
  // exec. The endless output guarantees another write after the reader closes.
  ChildProcess child(run({"yes"}));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(child.waitForStdoutBytes(1, 5s));
  child.closeStdoutReader();
  const ExitResult result = child.wait(5s);
  EXPECT_TRUE(result.signaled) << result.describe();
  EXPECT_EQ(result.signal, SIGPIPE);
}

TEST(ChildProcess, SignalsReachTheChildAndStdinFeedsIt) {
  // The trap is set before "ready" is printed, so a SIGTERM sent after that finds it in place. A
  // shell runs a trap once its current command ends, hence the short sleeps.
  ChildOptions options = shell(
      "trap 'echo got TERM >&2; exit 7' TERM; echo ready >&2; "
      "read line; echo \"read $line\"; while :; do sleep 0.01; done");
  options.pipeStdin = true;
  ChildProcess child(std::move(options));
  ASSERT_TRUE(child.waitForStderr("ready", 5s));
  ASSERT_TRUE(child.writeStdin("hello\n"));
  ASSERT_TRUE(child.waitForStdoutBytes(11, 5s));
  EXPECT_EQ(child.stdoutBytes(), "read hello\n");
  ASSERT_TRUE(child.sendSignal(SIGTERM));
  EXPECT_TRUE(child.waitForStderr("got TERM", 5s));
  const ExitResult result = child.wait(5s);
  EXPECT_EQ(result.exitStatus, 7) << result.describe();
}

TEST(ChildProcess, AChildThatOutlivesItsTimeIsKilledAndReported) {
  // With exec, sleep takes over the shell's pid, so SIGKILL hits it directly and no orphan keeps
  // the pipes open.
  ChildProcess child(shell("exec sleep 60"));
  ExitResult result;
  EXPECT_NONFATAL_FAILURE(result = child.wait(100ms), "did not end within 100 ms");
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_FALSE(child.sendSignal(SIGTERM)) << "signalled a reaped pid";
}

TEST(ChildProcess, WaitingForTextGivesUpOnceTheStreamEnds) {
  ChildProcess child(shell("echo something else >&2"));
  const auto start = std::chrono::steady_clock::now();
  // Returning far below the 30 s timeout shows that the closed stream, not the clock, ended the
  // wait.
  EXPECT_FALSE(child.waitForStderr("never printed", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, CommandsThatCannotStartThrow) {
  EXPECT_THROW(ChildProcess child(run({"/nonexistent/quillmere-program"})), std::runtime_error);
  EXPECT_THROW(ChildProcess child(run({})), std::invalid_argument);
}

}  // namespace
}  // namespace quillmere::testing
