#pragma once

#include <chrono>
#include <memory>

#include "capture/api/capture.h"

namespace quillmere {

// The capture service on PipeWire's own API. It never starts a server of its own.
std::unique_ptr<CaptureService> makePipeWireCaptureService();

// Whether a PipeWire graph answers (at $PIPEWIRE_REMOTE, else the user's runtime directory) and
// serves the desktop's audio: it has an output or an input. Beside PulseAudio, where it runs only
// to share screens, it has neither. Waits for its answer up to `timeout`.
bool pipewireServesAudio(std::chrono::milliseconds timeout);

}  // namespace quillmere
