// The connection to the sound server: (state, event) -> (state, actions), fed without a server.
#include "capture/policy/connection_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::pulse {
namespace {

using State = ConnectionMachine::State;
using Actions = ConnectionMachine::Actions;

constexpr Micros ms = 1000;
constexpr Micros s = 1'000'000;

struct Step {
  ConnectionMachine::Event event;
  State state;
  Actions actions;
};

void run(ConnectionMachine& machine, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(machine.handle(steps[i].event), steps[i].actions);
    EXPECT_EQ(std::string(toString(machine.state())), toString(steps[i].state));
  }
}

// The first connection either works or fails the start; nothing is retried before it works.
TEST(ConnectionMachine, TheFirstConnectionWorksOrFailsTheStart) {
  ConnectionMachine refused({});
  run(refused, {
                   {ConnectionMachine::ContextFailed{0, "Connection refused"},
                    State::gone,
                    {.fail = "Could not connect to the sound server: Connection refused"}},
                   {ConnectionMachine::Tick{1 * s}, State::gone, {}},
               });
  ConnectionMachine answered({});
  run(answered, {
                    {ConnectionMachine::Tick{1 * ms}, State::connecting, {}},
                    {ConnectionMachine::ContextReady{2 * ms}, State::ready, {.subscribe = true}},
                    {ConnectionMachine::Tick{1 * s}, State::ready, {}},
                });
}

// A server that dies is tried again after 250 ms, then less and less often (one attempt at a
// time), and comes back as a new live context; one that stays away ends the run ten seconds
// after it went, in the words of why it went.
TEST(ConnectionMachine, TriesAgainUntilTheServerHasBeenAwayForTenSeconds) {
  ConnectionMachine machine({});
  run(machine,
      {
          {ConnectionMachine::ContextReady{0}, State::ready, {.subscribe = true}},
          {ConnectionMachine::ContextFailed{1 * s, "Connection terminated"},
           State::lost,
           {.lost = true}},
          {ConnectionMachine::Tick{1 * s + 200 * ms}, State::lost, {}},
          {ConnectionMachine::Tick{1 * s + 250 * ms}, State::lost, {.attempt = true}},
          // One attempt at a time, however long it takes.
          {ConnectionMachine::Tick{1 * s + 900 * ms}, State::lost, {}},
          {ConnectionMachine::ContextFailed{2 * s, "Connection refused"}, State::lost, {}},
          {ConnectionMachine::Tick{2 * s + 499 * ms}, State::lost, {}},
          {ConnectionMachine::Tick{2 * s + 500 * ms}, State::lost, {.attempt = true}},
          {ConnectionMachine::ContextReady{2 * s + 600 * ms}, State::ready, {.subscribe = true}},
      });

  std::vector<Micros> attempts;
  machine.handle(ConnectionMachine::ContextFailed{3 * s, "Connection terminated"});
  Actions last;
  for (Micros now = 3 * s; now <= 20 * s && machine.state() == State::lost; now += 50 * ms) {
    last = machine.handle(ConnectionMachine::Tick{now});
    if (last.attempt) {
      attempts.push_back(now);
      machine.handle(ConnectionMachine::ContextFailed{now + 10 * ms, "Connection refused"});
    }
  }
  EXPECT_EQ(last.fail, "Lost the sound server: Connection terminated");
  EXPECT_EQ(machine.state(), State::gone);
  ASSERT_GE(attempts.size(), 4u);
  EXPECT_EQ(attempts[0], 3 * s + 250 * ms);
  EXPECT_EQ(attempts[1] - attempts[0], 10 * ms + 500 * ms + 40 * ms);  // on the next tick
  EXPECT_LE(attempts.back(), 13 * s);
  for (std::size_t i = 2; i < attempts.size(); ++i)
    EXPECT_LE(attempts[i] - attempts[i - 1], 1 * s + 50 * ms);
}

}  // namespace
}  // namespace quillmere::pulse
