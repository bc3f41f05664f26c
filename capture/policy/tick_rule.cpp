/*
 * Reduces connection and session state to one tick period, where any need for busy ticks outranks
 * calm ones.
 */
#include "capture/policy/tick_rule.h"

namespace quillmere::policy {

Micros tickPeriod(const TickNeeds& needs) {
  bool busy = needs.connection == ConnectionMachine::State::lost ||
              needs.connection == ConnectionMachine::State::retrying;
  bool running = false;
  if (needs.session) {
    switch (*needs.session) {
      case SessionMachine::Phase::starting:
      case SessionMachine::Phase::ending:
        busy = true;
        break;
      case SessionMachine::Phase::running:
        running = true;
        busy = busy || needs.routeBusy || needs.silentMix;
        break;
      case SessionMachine::Phase::idle:
      case SessionMachine::Phase::ended:
        break;
    }
  }
  // A lost connection gives busyTick even without a session; 0 is left when neither flag is set.
  return busy ? busyTick : running ? calmTick : 0;
}

}  // namespace quillmere::policy
