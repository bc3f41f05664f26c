#pragma once

#include <memory>
#include <mutex>

#include "platform/capture.h"

namespace quillmere::pulse {
class ServerConnection;
}

namespace quillmere {

// The capture service on the user's sound server (PulseAudio, or PipeWire's PulseAudio server).
// Displays are the server's outputs, the default one first; system audio is what the chosen
// output plays (its monitor), and then what the default output plays as the user switches;
// the microphone is the default input that is not a monitor.
class PulseCaptureService final : public CaptureService {
 public:
  PulseCaptureService();
  ~PulseCaptureService() override;

  void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContentCompletion completion) override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration) override;

 private:
  // Connects on first use; throws Error when the server cannot be reached.
  std::shared_ptr<pulse::ServerConnection> connection();

  std::mutex mutex_;
  std::shared_ptr<pulse::ServerConnection> connection_;
};

}  // namespace quillmere
