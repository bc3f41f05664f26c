#pragma once

#include <memory>

#include "capture/api/capture.h"

namespace quillmere {

// The capture service on the user's sound server through libpulse: PulseAudio, or PipeWire's
// PulseAudio server. It never starts a server of its own.
std::unique_ptr<CaptureService> makePulseCaptureService();

}  // namespace quillmere
