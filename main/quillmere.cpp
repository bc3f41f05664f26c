// quillmere: captures what the computer plays (and, with --stream-both, the microphone) as
// 16 kHz mono 16-bit PCM, into a file or onto standard output. Status lines go to standard error.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capture/pipewire/pipewire_capture_service.h"
#include "capture/pulse/pulse_capture_service.h"
#include "main/command_line.h"
#include "main/listing.h"
#include "recorder/audio_recorder.h"
#include "util/async.h"
#include "util/status.h"

namespace {

using namespace quillmere;

extern "C" void onSigterm(int) {
  // Only async-signal-safe calls: one write of a line fixed at compile time, then the end.
  [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, sigtermLine, sigtermLineLength);
  ::_exit(0);
}

// The tasks hold the recorder for the rest of the process's life.
Task<> runStreaming(std::shared_ptr<AudioRecorder> recorder) {
  co_await recorder->startStreaming();
}

Task<> runRecording(std::shared_ptr<AudioRecorder> recorder, Invocation invocation) {
  // A relative path is taken against the working directory, so "DONE:" names an absolute one.
  FileLocation location{std::filesystem::absolute(invocation.path), invocation.pathGiven};
  co_await recorder->record(std::move(location), invocation.seconds);
}

// Ends the process from the task. _exit: static destructors must not run while the capture
// loop still works.
void finish(std::exception_ptr failure) {
  if (!failure)
    ::_exit(0);
  std::string description;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    description = error.what();
  } catch (...) {
    description = "Unknown error";
  }
  errPrint(std::string(errorPrefix) + description);
  ::_exit(1);
}

bool openForWriting(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR);
}

std::string environmentValue(const char* name) {
  const char* value = ::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const Invocation invocation = parseCommandLine(args, temporaryDirectory(::getenv("TMPDIR")));
  if (!invocation.refusal.empty()) {
    errPrint(std::string(errorPrefix) + invocation.refusal);
    return 1;
  }
  if (invocation.eventsFd >= 0 && !openForWriting(invocation.eventsFd)) {
    errPrint(std::string(errorPrefix) + std::string(eventsWithoutDescriptor));
    return 1;
  }
  // Before anything else that takes time: a parent may stop a stream the moment it starts it.
  const bool listing = invocation.listApplications || invocation.listDevices;
  if (invocation.streamMode && !listing)
    ::signal(SIGTERM, onSigterm);

  // A closed reader must end the process even if the parent left SIGPIPE ignored or blocked.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipeSignal, nullptr);

  // Everything below lives until the process ends.
  // PipeWire's own API where PipeWire serves the desktop's audio; libpulse otherwise (PulseAudio,
  // or a PipeWire that answers only through its PulseAudio server). A PULSE_SERVER the user set
  // (a container, a remote login) is the server to use, unless a PIPEWIRE_REMOTE is set too.
  const bool pulseChosen =
      !environmentValue("PULSE_SERVER").empty() && environmentValue("PIPEWIRE_REMOTE").empty();
  CaptureService* captureService =
      (!pulseChosen && pipewireServesAudio(std::chrono::seconds(1)) ? makePipeWireCaptureService()
                                                                    : makePulseCaptureService())
          .release();
  // The main thread runs the one task: it suspends on completions and timers and holds no thread
  // while it waits. The capture loop's thread does the rest: it receives, converts and writes.
  auto* mainLoop = new asio::io_context(1);
  [[maybe_unused]] auto* keepRunning = new auto(asio::make_work_guard(*mainLoop));

  // Held here too, so it outlives its task: the task ends while the capture loop may still be at
  // work, and only _exit ends it.
  std::shared_ptr<AudioRecorder> recorder;
  if (invocation.listDevices) {
    spawnTask(mainLoop->get_executor(), listDevices(*captureService, STDOUT_FILENO), finish);
  } else if (invocation.listApplications) {
    spawnTask(mainLoop->get_executor(), listApplications(*captureService, STDOUT_FILENO), finish);
  } else if (invocation.streamMode) {
    recorder =
        std::make_shared<AudioRecorder>(*captureService, *invocation.streamMode, STDOUT_FILENO,
                                        invocation.keepHeard    ? EchoCancellation::keep
                                        : invocation.echoCancel ? EchoCancellation::on
                                                                : EchoCancellation::off,
                                        std::uint32_t(invocation.rate));
    recorder->setApplications(invocation.applications);
    recorder->setExcludedApplications(invocation.excludedApplications);
    recorder->setDevices(invocation.outputDevice, invocation.microphoneDevice);
    recorder->setEventsFd(invocation.eventsFd);
    spawnTask(mainLoop->get_executor(), runStreaming(recorder), finish);
  } else {
    recorder = std::make_shared<AudioRecorder>(*captureService, true, STDOUT_FILENO,
                                               std::uint32_t(invocation.rate));
    recorder->setApplications(invocation.applications);
    recorder->setExcludedApplications(invocation.excludedApplications);
    recorder->setDevices(invocation.outputDevice, invocation.microphoneDevice);
    recorder->setEventsFd(invocation.eventsFd);
    spawnTask(mainLoop->get_executor(), runRecording(recorder, invocation), finish);
  }
  // Runs until finish() ends the process.
  for (;;)
    mainLoop->run();
}
