#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"
#include "capture/api/capture.h"
#include "io/audio_file.h"
#include "io/audio_outlet.h"
#include "recorder/run_outcome.h"
#include "recorder/shared_slot.h"
#include "recorder/stream_mode.h"
#include "util/task.h"

namespace quillmere {

// The rate of every sample that leaves the tool unless the parent asks for another.
inline constexpr std::uint32_t defaultRate = defaultSampleRate;
// How much audio each source may hold while standard output's reader is behind.
inline constexpr std::size_t stdoutBacklogSeconds = 40;

// The one capture object of the process: it starts capture, runs a timed recording or endless
// streaming, and routes every delivered buffer to one writer chosen by the mode.
class AudioRecorder final : public StreamOutput {
 public:
  // File mode; the flag has no effect. Buffers go to the file that record() opens. Every sample
  // that leaves the tool is at `rate`.
  AudioRecorder(CaptureService& captureService, bool fileMode, int stdoutFd = STDOUT_FILENO,
                std::uint32_t rate = defaultRate);
  // Streaming mode; audio goes to stdoutFd, standard output unless a test says otherwise. With
  // both sources, the capture service may be asked to take the echo out of the microphone.
  AudioRecorder(CaptureService& captureService, StreamMode streamMode, int stdoutFd = STDOUT_FILENO,
                EchoCancellation echo = EchoCancellation::off, std::uint32_t rate = defaultRate);
  ~AudioRecorder() override;

  // System audio is only what the named applications play (each a name, a program's file name
  // or a process id), before capture starts; by default it is everything the output plays.
  void setApplications(std::vector<std::string> applications) {
    applications_ = std::move(applications);
  }
  // System audio is everything but what these applications play (matched as for
  // setApplications), before capture starts.
  void setExcludedApplications(std::vector<std::string> applications) {
    excludedApplications_ = std::move(applications);
  }
  // The output and the microphone to record instead of the defaults, by a device's name or
  // description (empty: the default), before capture starts.
  void setDevices(std::string output, std::string microphone) {
    outputDevice_ = std::move(output);
    microphoneDevice_ = std::move(microphone);
  }
  // Where capture tells what happens during the run, one JSON line per event (-1: nowhere),
  // before capture starts.
  void setEventsFd(int fd) { eventsFd_ = fd; }

  // Records round(seconds x rate) frames of system audio, counted from the first captured
  // sample, into the file at `to`, then prints "DONE:" and the path. The file replaces what is
  // at `to` once capture runs; a start that fails leaves it untouched.
  Task<> record(FileLocation to, double seconds);
  // Starts capture, prints "STARTED" and streams until the process ends; returns only by
  // throwing, when the start fails or, later, when capture stops for good or standard output
  // cannot be written.
  Task<> startStreaming();

  void didOutputSampleBuffer(CaptureStream& stream, const SampleBuffer& sampleBuffer,
                             StreamOutputType type) override;
  void didStopWithError(CaptureStream& stream, const Error& error) override;

 private:
  Task<> startStream();
  void writeRawToStdout(PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                        const AudioFormat& outFmt);
  void writeFramedToStdout(PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                           const AudioFormat& outFmt, std::uint8_t frameType);
  // The buffer's samples as 16-bit bytes: a view of inputBuf itself when it is already in the
  // output format, else of the converted buffer left in `converted`. Nothing when the
  // conversion yields nothing.
  std::optional<std::span<const std::byte>> convertToInt16PCM(PcmBuffer& inputBuf,
                                                              const AudioFormat& inputFmt,
                                                              const AudioFormat& outFmt,
                                                              std::optional<PcmBuffer>& converted);
  void writeToFile(PcmBuffer& inputBuf, const AudioFormat& inputFmt, const AudioFormat& outFmt);
  // Hands a chunk to standard output's outlet; the first write that fails ends the run.
  void writeToStdout(std::uint8_t frameType, std::span<const std::byte> samples);

  // Set by startStream; touched only by the one task.
  std::shared_ptr<CaptureStream> scStream;
  // Replaced by record() while the capture thread reads it; a write in flight keeps its own
  // reference, so the file stays open until that write ends.
  SharedSlot<AudioFile> audioFile;
  const std::optional<StreamMode> streamMode;

  CaptureService& captureService_;
  const int stdoutFd_;
  const EchoCancellation echo_ = EchoCancellation::off;
  const AudioFormat outputFormat_;
  std::vector<std::string> applications_;
  std::vector<std::string> excludedApplications_;
  std::string outputDevice_;
  std::string microphoneDevice_;
  int eventsFd_ = -1;
  RunOutcome outcome_;
  // Frames the recording still wants; written on the capture thread once capture runs.
  std::atomic<std::uint64_t> fileFramesLeft_{0};
  // Standard output in the streaming modes: written on the capture thread as audio arrives.
  std::unique_ptr<AudioOutlet> stdout_;
  // Where each source's buffers are copied, kept from one buffer to the next.
  std::optional<PcmBuffer> systemScratch_;
  std::optional<PcmBuffer> micScratch_;
};

// The format of every sample that leaves the tool: 16-bit signed, mono, interleaved, at `rate`.
AudioFormat outputFormat(std::uint32_t rate = defaultRate);

}  // namespace quillmere
