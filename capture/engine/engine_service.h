#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "capture/api/capture.h"
#include "capture/engine/backend.h"
#include "capture/engine/engine.h"

namespace quillmere::engine {

// The capture service on a sound server, through a backend: displays are the server's outputs,
// the default one first; system audio is what the default output plays (its monitor), as the
// user switches; the microphone is the default input that is not a monitor. Its calls may come
// from any thread and are carried out on the backend's loop, where the engine lives; completions
// come on that loop. It must outlive the streams it makes.
class EngineCaptureService final : public CaptureService {
 public:
  explicit EngineCaptureService(std::unique_ptr<Backend> backend);
  // Lets go of the server and stops the loop; nothing is told after it.
  ~EngineCaptureService() override;

  void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContentCompletion completion) override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration) override;

  // Hands an event to the engine on the loop; `wait`: returns once it was handled.
  void ask(FrontEvent event, bool wait = false);
  // Why the loop could not start, if it could not.
  std::optional<Error> unreachable();

 private:
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Engine> engine_;
  std::mutex mutex_;
  bool started_ = false;
  std::optional<Error> startFailure_;
};

}  // namespace quillmere::engine
