#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/sample_buffer.h"
#include "util/error.h"

// The capture service the recorder talks to. Its names come from screen capture; on Linux a
// "display" is an output device of the sound server, its "audio" is what that output plays (the
// output's monitor), and the "microphone" is an input device. A capture stream records from them
// and hands the audio over as sample buffers, one at a time and in order, on the service's own
// thread (the loop that receives it from the server).
namespace quillmere {

// What a capture stream delivers. Screen output is never registered by this tool. The heard
// microphone is the microphone as it came, before its echo was taken out (with cancelsEcho and
// keepsHeardMicrophone).
enum class StreamOutputType : int { screen = 0, audio = 1, microphone = 2, heardMicrophone = 3 };

// Something whose sound can be captured; on Linux an output device of the sound server.
struct Display {
  std::string id;
  std::string name;
};

// An application that plays on the server now (one or more of its streams).
struct RunningApplication {
  std::int64_t processId = 0;  // 0 when the server does not say
  std::string applicationName;
  std::string binary;  // the program's file name
};

// A device of the sound server as a user picks it: an output (what it plays is system audio) or
// an input that is not a monitor (a microphone).
struct AudioDevice {
  enum class Kind { output, input };
  Kind kind = Kind::output;
  std::string name;
  std::string description;
  bool isDefault = false;
};

struct ShareableContent {
  std::vector<Display> displays;
  std::vector<RunningApplication> applications;
  std::vector<AudioDevice> devices;  // outputs, then inputs, each default first
};

// What is captured of a display: everything it plays, or only what the named applications play
// (each name an application's name or binary, without regard to case, or its process id), for
// as long as capture runs, their streams followed as they come and go.
struct ContentFilter {
  Display display;
  std::vector<std::string> applications;  // empty: the whole display
  // With no applications named: every application's streams but these (matched as those are).
  std::vector<std::string> excludedApplications;
};

// The rates a stream delivers its audio at: 16 kHz unless the configuration asks for another in
// the range.
inline constexpr int defaultSampleRate = 16000;
inline constexpr int lowestSampleRate = 8000;
inline constexpr int highestSampleRate = 48000;

struct StreamConfiguration {
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  int sampleRate = 0;
  int channelCount = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::chrono::nanoseconds minimumFrameInterval{0};
  std::optional<bool> captureMicrophone;  // empty: never set, the service's default stays
  // The microphone's buffers come without the echo of what the output plays (its monitor, the
  // far end, taken out of the microphone, the near end). Needs captureMicrophone.
  bool cancelsEcho = false;
  // With cancelsEcho: the microphone as it came is delivered too, as heardMicrophone.
  bool keepsHeardMicrophone = false;
  // The output whose monitor is system audio, and the microphone, by a device's name or
  // description without regard to case, followed while they come and go; the default stands
  // in while a named one is absent. Empty: the defaults.
  std::string outputDevice;
  std::string microphoneDevice;
  // A descriptor the parent reads what happens during the run from, one JSON line per event;
  // -1: none.
  int eventsFd = -1;
};

class CaptureStream;

// Receives the buffers of a capture stream: one call at a time, in capture order, on the
// service's thread, which waits for it, so it must not block.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(CaptureStream& stream, const SampleBuffer& sampleBuffer,
                                     StreamOutputType type) = 0;
  // Capture stopped on its own, for good: the stream cannot deliver any more and says why. Told
  // once, to one output, after the buffers delivered before it; never after a stop that was
  // asked for.
  virtual void didStopWithError(CaptureStream& stream, const Error& error) = 0;
};

using CaptureCompletion = std::function<void(std::optional<Error>)>;

// A capture stream, made stopped. Completions fire exactly once, on any thread.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // From a successful call on, buffers of `type` reach `output`, which must outlive the stream.
  // Nothing on success, else why the output was refused.
  virtual std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type) = 0;
  virtual void startCapture(CaptureCompletion completion) = 0;
  // Completes once no further buffer will be delivered. A stream that is let go delivers nothing
  // more either.
  virtual void stopCapture(CaptureCompletion completion) = 0;
};

using ShareableContentCompletion =
    std::function<void(std::optional<ShareableContent>, std::optional<Error>)>;

// The system's capture service.
class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // Completes once, with the content or an error.
  virtual void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                   ShareableContentCompletion completion) = 0;
  virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration) = 0;
};

}  // namespace quillmere
