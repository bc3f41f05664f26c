// The connection to the sound server: (state, event) -> (state, actions), fed without a server.
#include "capture/policy/connection_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::policy {
namespace {

using State = ConnectionMachine::State;
using Actions = ConnectionMachine::Actions;
using C = ConnectionMachine;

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

// Nobody connects until asked; the first connection either works or fails the start, and
// nothing is retried before it has worked.
TEST(ConnectionMachine, TheFirstConnectionWorksOrFailsTheStart) {
  ConnectionMachine refused;
  run(refused, {
                   {C::Tick{0}, State::idle, {}},
                   {C::Want{0}, State::connecting, {.attempt = true}},
                   {C::Want{1 * ms}, State::connecting, {}},
                   {C::Down{2 * ms, "Connection refused"},
                    State::gone,
                    {.fail = "Could not connect to the sound server: Connection refused"}},
                   {C::Tick{1 * s}, State::gone, {}},
                   {C::Want{2 * s}, State::gone, {}},
               });
  ConnectionMachine answered;
  run(answered, {
                    {C::Want{0}, State::connecting, {.attempt = true}},
                    {C::Tick{1 * ms}, State::connecting, {}},
                    {C::Up{2 * ms}, State::ready, {.subscribe = true}},
                    {C::Tick{1 * s}, State::ready, {}},
                });
}

// A server that dies is tried again after 250 ms, then less and less often (one attempt at a
// time), and comes back as a new live connection; one that stays away ends the run ten seconds
// after it went, in the words of why it went.
TEST(ConnectionMachine, TriesAgainUntilTheServerHasBeenAwayForTenSeconds) {
  ConnectionMachine machine;
  run(machine, {
                   {C::Want{0}, State::connecting, {.attempt = true}},
                   {C::Up{0}, State::ready, {.subscribe = true}},
                   {C::Down{20 * s, "Connection terminated"}, State::lost, {.lost = true}},
                   {C::Tick{20 * s + 200 * ms}, State::lost, {}},
                   {C::Tick{20 * s + 250 * ms}, State::retrying, {.attempt = true}},
                   // One attempt at a time, however long it takes.
                   {C::Tick{20 * s + 900 * ms}, State::retrying, {}},
                   {C::Down{21 * s, "Connection refused"}, State::lost, {}},
                   {C::Tick{21 * s + 499 * ms}, State::lost, {}},
                   {C::Tick{21 * s + 500 * ms}, State::retrying, {.attempt = true}},
                   {C::Up{21 * s + 600 * ms}, State::ready, {.subscribe = true, .back = true}},
               });

  std::vector<Micros> attempts;
  machine.handle(C::Down{40 * s, "Connection terminated"});
  Actions last;
  for (Micros now = 40 * s; now <= 60 * s && machine.state() != State::gone; now += 50 * ms) {
    last = machine.handle(C::Tick{now});
    if (last.attempt) {
      attempts.push_back(now);
      machine.handle(C::Down{now + 10 * ms, "Connection refused"});
    }
  }
  EXPECT_EQ(last.fail, "Lost the sound server: Connection terminated");
  ASSERT_GE(attempts.size(), 4u);
  EXPECT_EQ(attempts[0], 40 * s + 250 * ms);
  EXPECT_EQ(attempts[1] - attempts[0], 10 * ms + 500 * ms + 40 * ms);  // on the next tick
  EXPECT_LE(attempts.back(), 50 * s);
  for (std::size_t i = 2; i < attempts.size(); ++i)
    EXPECT_LE(attempts[i] - attempts[i - 1], 1 * s + 50 * ms);
}

// A server that keeps coming back and going is one absence: the ten seconds count from when it
// first went, and start afresh only after it stayed for ten seconds.
TEST(ConnectionMachine, AServerThatComesAndGoesIsGivenUpOn) {
  ConnectionMachine machine;
  machine.handle(C::Want{0});
  machine.handle(C::Up{0});
  Micros now = 5 * s;
  machine.handle(C::Down{now, "Connection terminated"});
  Actions last;
  while (machine.state() != State::gone && now < 60 * s) {
    now += 50 * ms;
    last = machine.handle(C::Tick{now});
    if (last.attempt) {
      machine.handle(C::Up{now + 10 * ms});
      machine.handle(C::Down{now + 500 * ms, "Connection terminated"});  // and gone again
      now += 500 * ms;
    }
  }
  EXPECT_EQ(last.fail, "Lost the sound server: Connection terminated");
  EXPECT_LE(now, 15 * s + 600 * ms);

  // A server that stayed long enough is a new absence when it goes.
  ConnectionMachine steady;
  steady.handle(C::Want{0});
  steady.handle(C::Up{0});
  steady.handle(C::Down{5 * s, "Connection terminated"});
  steady.handle(C::Tick{5 * s + 250 * ms});
  steady.handle(C::Up{5 * s + 300 * ms});
  steady.handle(C::Down{20 * s, "Connection terminated"});
  EXPECT_EQ(steady.handle(C::Tick{29 * s}), Actions{.attempt = true});
  steady.handle(C::Down{29 * s + 10 * ms, "Connection refused"});
  EXPECT_EQ(steady.handle(C::Tick{30 * s}).fail, "Lost the sound server: Connection terminated");
}

}  // namespace
}  // namespace quillmere::policy
