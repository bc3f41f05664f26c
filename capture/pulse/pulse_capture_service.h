#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "capture/api/capture.h"

namespace quillmere::pulse {
class ServerConnection;
}

namespace quillmere {

// The capture service on the user's sound server (PulseAudio, or PipeWire's PulseAudio server).
// Displays are the server's outputs, the default one first; system audio is what the default
// output plays (its monitor), as the user switches; the microphone is the default input that is
// not a monitor. Completions come on the sound server's thread.
class PulseCaptureService final : public CaptureService {
 public:
  PulseCaptureService();
  ~PulseCaptureService() override;

  void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContentCompletion completion) override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration) override;

 private:
  // Starts connecting on first use; throws Error when not even the client's loop can start.
  std::shared_ptr<pulse::ServerConnection> connection();

  std::mutex mutex_;
  std::shared_ptr<pulse::ServerConnection> connection_;
};

}  // namespace quillmere
