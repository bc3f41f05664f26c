#include "main/status.h"
#include "platform/async.h"
#include "recorder/audio_recorder.h"

namespace quillmere {

Task<> AudioRecorder::startStreaming() {
  co_await startStream();
  errPrint(startedLine);
  // Capture runs on the delivery queues from here on; the process ends by a signal.
  co_await waitForever();
}

}  // namespace quillmere
