/*
 * Joins the engine's service to the libpulse backend, so callers need neither type.
 */
#include "capture/pulse/pulse_capture_service.h"

#include "capture/engine/engine_service.h"
#include "capture/pulse/pulse_backend.h"

namespace quillmere {

std::unique_ptr<CaptureService> makePulseCaptureService() {
  // Ownership of the backend passes to the service.
  return std::make_unique<engine::EngineCaptureService>(std::make_unique<pulse::PulseBackend>());
}

}  // namespace quillmere
