#include "recorder/audio_recorder.h"
#include "util/async.h"
#include "util/status.h"

namespace quillmere {

Task<> AudioRecorder::startStreaming() {
  co_await startStream();
  errPrint(startedLine);
  // Capture runs on the delivery queues from here on. The task wakes only when it cannot go on:
  // capture stopped for good, or standard output cannot be written.
  auto ended = outcome_.wait();
  const auto failure = co_await std::move(ended);
  if (failure)
    throw *failure;
  // Streaming has no end of its own; the process ends by a signal.
  co_await waitForever();
}

}  // namespace quillmere
