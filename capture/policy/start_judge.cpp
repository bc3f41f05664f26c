/*
 * Walks the routes in order: the first that cannot record refuses the start at once, while one
 * still on its way only clears allReady, so a later failure outranks waiting.
 */
#include "capture/policy/start_judge.h"

namespace quillmere::policy {

StartVerdict judgeStart(std::span<const RouteAtStart> routes, const std::string& output,
                        const std::string& serverError, Moment now) {
  bool allReady = true;
  for (const RouteAtStart& route : routes) {
    std::string why;
    switch (route.state) {
      case RouteMachine::State::ready:
        // The route holds the start back only while both tests hold: ready at awake 5'000'000, it
        // stops doing so at 7'000'000 even if heardFrom is still ahead.
        if (now.awake - route.readySince < firstAudioWait &&
            (!route.heard || now.real < route.heardFrom))
          allReady = false;
        continue;
      case RouteMachine::State::idle:
      case RouteMachine::State::creating:
        allReady = false;
        continue;
      case RouteMachine::State::waitingForDevice:
        why = route.microphone ? "No microphone found"
                               : "The sound output \"" + output + "\" is gone";
        break;
      case RouteMachine::State::backingOff:
      case RouteMachine::State::retrying:
        why = "Could not record from \"" + route.device + "\": " + route.lastFailure;
        break;
      case RouteMachine::State::serverLost:
        why = "Could not record from \"" + route.device + "\": " + serverError;
        break;
      case RouteMachine::State::unusable:
      case RouteMachine::State::failed:
        why = route.failure.empty() ? route.lastFailure : route.failure;
        break;
    }
    // Only a break gets here; a continue in the switch moves on to the next route.
    return {.kind = StartVerdict::Kind::refused, .why = why};
  }
  return {.kind = allReady ? StartVerdict::Kind::ready : StartVerdict::Kind::waiting};
}

}  // namespace quillmere::policy
