// What a source records from, and what it does next: (state, event) -> (state, actions), fed
// without a server.
#include "capture/policy/route_machine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quillmere::pulse {
namespace {

using State = RouteMachine::State;
using Actions = RouteMachine::Actions;
using Event = RouteMachine::Event;

constexpr Micros ms = 1000;
constexpr Micros s = 1'000'000;

struct Step {
  Event event;
  State state;
  Actions actions;
};

std::string describe(const Actions& actions) {
  std::string text;
  if (actions.retire)
    text += "retire ";
  if (actions.connect)
    text += "connect " + *actions.connect + " ";
  if (actions.resolve)
    text += "resolve ";
  if (actions.fail)
    text += "fail ";
  return text.empty() ? "nothing" : text;
}

void run(RouteMachine& machine, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Actions actions = machine.handle(steps[i].event);
    EXPECT_EQ(toString(machine.state()), std::string(toString(steps[i].state)));
    EXPECT_EQ(describe(actions), describe(steps[i].actions));
  }
}

const Actions none{};
const Actions resolve{.resolve = true};
const Actions retire{.retire = true};
Actions connect(const std::string& device, bool retireFirst = false) {
  return {.retire = retireFirst, .connect = device};
}

// The default changes while recording, and at every moment of the start; a device goes and
// another comes. The route always ends on the last device wanted, with one stream.
TEST(RouteMachine, FollowsTheWantedDevice) {
  RouteMachine machine({.fatal = true});
  run(machine, {
                   {RouteMachine::Start{0}, State::waitingForDevice, resolve},
                   {RouteMachine::Wanted{1 * ms, "speakers"}, State::creating, connect("speakers")},
                   // A switch before the server answered: that stream is let go.
                   {RouteMachine::Wanted{2 * ms, "headphones"}, State::creating,
                    connect("headphones", true)},
                   {RouteMachine::StreamReady{3 * ms}, State::ready, none},
                   {RouteMachine::Audio{25 * ms}, State::ready, none},
                   {RouteMachine::Wanted{30 * ms, "headphones"}, State::ready, none},
                   {RouteMachine::Wanted{40 * ms, std::nullopt}, State::waitingForDevice, retire},
                   {RouteMachine::Wanted{50 * ms, "hdmi"}, State::creating, connect("hdmi")},
                   {RouteMachine::StreamReady{60 * ms}, State::ready, none},
                   {RouteMachine::Stop{70 * ms}, State::idle, retire},
                   {RouteMachine::Wanted{80 * ms, "speakers"}, State::idle, none},
               });
  EXPECT_EQ(machine.device(), "hdmi");
}

// A device that keeps refusing streams is asked again after 250 ms, then longer and longer;
// the watch counts from the last audio, whatever the attempts, so system audio gives up ten
// seconds after its last audio and the microphone never does.
TEST(RouteMachine, BacksOffFromARefusingDeviceAndWatchesSilenceNotAttempts) {
  for (const bool fatal : {true, false}) {
    SCOPED_TRACE(fatal ? "system audio" : "microphone");
    RouteMachine machine({.fatal = fatal});
    run(machine, {
                     {RouteMachine::Start{0}, State::waitingForDevice, resolve},
                     {RouteMachine::Wanted{0, "usb"}, State::creating, connect("usb")},
                     {RouteMachine::StreamReady{10 * ms}, State::ready, none},
                     {RouteMachine::Audio{1 * s}, State::ready, none},
                 });
    // From here every stream fails as soon as it is asked for.
    std::vector<Micros> attempts;
    Micros now = 1 * s + 100 * ms;
    machine.handle(RouteMachine::StreamFailed{now});
    while (now < 30 * s && machine.state() != State::failed) {
      now += 10 * ms;
      const Actions actions = machine.handle(RouteMachine::Tick{now});
      if (actions.resolve) {
        EXPECT_EQ(machine.handle(RouteMachine::Wanted{now, "usb"}), connect("usb"));
        attempts.push_back(now);
        EXPECT_EQ(machine.handle(RouteMachine::StreamFailed{now}), retire);
      }
    }
    ASSERT_GE(attempts.size(), 4u);
    EXPECT_EQ(attempts[0], 1 * s + 350 * ms);
    EXPECT_EQ(attempts[1] - attempts[0], 500 * ms);
    EXPECT_EQ(attempts[2] - attempts[1], 1000 * ms);
    EXPECT_EQ(attempts[3] - attempts[2], 2000 * ms);
    EXPECT_EQ(attempts.back() - attempts[attempts.size() - 2], 4000 * ms);
    if (fatal) {
      EXPECT_EQ(machine.state(), State::failed);
      EXPECT_EQ(now, 11 * s);
      EXPECT_EQ(machine.failure(), "No audio came from \"usb\" for 10 seconds");
    } else {
      EXPECT_EQ(machine.state(), State::backingOff);
    }
  }
}

// A stream that is ready but delivers nothing: system audio gives up after ten seconds, the
// microphone goes on (its silence is the time line's). Another device while backing off is
// tried at once.
TEST(RouteMachine, AStalledStreamAndAnotherDevice) {
  RouteMachine system({.fatal = true});
  run(system, {
                  {RouteMachine::Start{0}, State::waitingForDevice, resolve},
                  {RouteMachine::Wanted{0, "speakers"}, State::creating, connect("speakers")},
                  {RouteMachine::StreamReady{5 * ms}, State::ready, none},
                  {RouteMachine::Audio{2 * s}, State::ready, none},
                  {RouteMachine::Tick{11 * s + 999 * ms}, State::ready, none},
                  {RouteMachine::Tick{12 * s}, State::failed, {.retire = true, .fail = true}},
                  {RouteMachine::Wanted{12 * s, "hdmi"}, State::failed, none},
              });

  RouteMachine microphone({.fatal = false});
  run(microphone,
      {
          {RouteMachine::Start{0}, State::waitingForDevice, resolve},
          {RouteMachine::Wanted{0, "mic"}, State::creating, connect("mic")},
          {RouteMachine::StreamReady{5 * ms}, State::ready, none},
          {RouteMachine::Tick{60 * s}, State::ready, none},
          {RouteMachine::StreamFailed{61 * s}, State::backingOff, retire},
          {RouteMachine::Wanted{61 * s, "headset"}, State::creating, connect("headset")},
          {RouteMachine::Wanted{62 * s, std::nullopt}, State::waitingForDevice, retire},
          // Looked at again now and then, should a device event be missed.
          {RouteMachine::Tick{65 * s}, State::waitingForDevice, none},
          {RouteMachine::Tick{66 * s}, State::waitingForDevice, resolve},
      });
}

// The server goes away: the stream goes with it, the connection's own watch rules meanwhile,
// and a server that comes back is a fresh start. A stream that cannot be used at all (no
// resampler for its format) fails any source for good.
TEST(RouteMachine, ServerLossAndABrokenStream) {
  RouteMachine machine({.fatal = true});
  run(machine, {
                   {RouteMachine::Start{0}, State::waitingForDevice, resolve},
                   {RouteMachine::Wanted{0, "speakers"}, State::creating, connect("speakers")},
                   {RouteMachine::StreamReady{5 * ms}, State::ready, none},
                   {RouteMachine::ServerLost{1 * s}, State::serverLost, retire},
                   {RouteMachine::StreamFailed{1 * s}, State::serverLost, none},
                   {RouteMachine::Tick{20 * s}, State::serverLost, none},
                   {RouteMachine::ServerBack{21 * s}, State::waitingForDevice, resolve},
                   {RouteMachine::Wanted{21 * s, "speakers"}, State::creating, connect("speakers")},
                   {RouteMachine::Tick{30 * s}, State::creating, none},
                   {RouteMachine::Tick{31 * s}, State::failed, {.retire = true, .fail = true}},
               });

  RouteMachine microphone({.fatal = false});
  run(microphone, {
                      {RouteMachine::Start{0}, State::waitingForDevice, resolve},
                      {RouteMachine::Wanted{0, "mic"}, State::creating, connect("mic")},
                      {RouteMachine::StreamBroken{5 * ms, "no resampler"},
                       State::failed,
                       {.retire = true, .fail = true}},
                  });
  EXPECT_EQ(microphone.failure(), "no resampler");
}

}  // namespace
}  // namespace quillmere::pulse
