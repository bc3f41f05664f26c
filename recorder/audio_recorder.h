#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/audio_file.h"
#include "platform/audio_format.h"
#include "platform/capture.h"
#include "platform/dispatch.h"
#include "platform/pcm_buffer.h"
#include "platform/task.h"
#include "recorder/shared_slot.h"
#include "recorder/stream_mode.h"

namespace quillmere {

// First part of the delivery queues' labels.
inline constexpr std::string_view reverseDnsIdentifier = "org.quillmere";

// The one capture object of the process: it starts capture, runs a timed recording or endless
// streaming, and routes every delivered buffer to one writer chosen by the mode.
class AudioRecorder final : public StreamOutput {
 public:
  // File mode; the flag has no effect. Buffers go to the file that record() opens.
  AudioRecorder(CaptureService& captureService, bool fileMode, int stdoutFd = STDOUT_FILENO);
  // Streaming mode; audio goes to stdoutFd, standard output unless a test says otherwise.
  AudioRecorder(CaptureService& captureService, StreamMode streamMode,
                int stdoutFd = STDOUT_FILENO);
  ~AudioRecorder() override;

  // Records system audio into the file at `to` for `seconds`, then prints "DONE:" and the path.
  Task<> record(FileLocation to, double seconds);
  // Starts capture, prints "STARTED" and streams until the process ends; returns only by throwing.
  Task<> startStreaming();

  void didOutputSampleBuffer(CaptureStream& stream, const SampleBuffer& sampleBuffer,
                             StreamOutputType type) override;

 private:
  Task<> startStream();
  void writeRawToStdout(PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                        const AudioFormat& outFmt);
  void writeFramedToStdout(PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                           const AudioFormat& outFmt, std::uint8_t frameType);
  std::optional<std::vector<std::byte>> convertToInt16PCM(PcmBuffer& inputBuf,
                                                          const AudioFormat& inputFmt,
                                                          const AudioFormat& outFmt);
  void writeToFile(PcmBuffer& inputBuf, const AudioFormat& inputFmt, const AudioFormat& outFmt);

  // Set by startStream; touched only by the one task.
  std::shared_ptr<CaptureStream> scStream;
  // Replaced by record() while audioQueue reads it; a write in flight keeps its own reference,
  // so the file stays open until that write ends.
  SharedSlot<AudioFile> audioFile;
  const std::optional<StreamMode> streamMode;
  SerialQueue audioQueue;
  SerialQueue micQueue;
  // Held around each single write to standard output, so frames from two queues never mix.
  std::mutex stdoutLock;

  CaptureService& captureService_;
  const int stdoutFd_;
};

// The format of every sample that leaves the tool: 16-bit signed, 16000 Hz, mono, interleaved.
AudioFormat outputFormat();

}  // namespace quillmere
