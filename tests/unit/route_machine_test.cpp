// What a source records from, and what it does next: (state, event) -> (state, actions), fed
// without a server.
#include "capture/policy/route_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::policy {
namespace {

using State = RouteMachine::State;
using Actions = RouteMachine::Actions;
using R = RouteMachine;

constexpr Micros ms = 1000;
constexpr Micros s = 1'000'000;

struct Step {
  RouteMachine::Event event;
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
                   {R::Start{0}, State::waitingForDevice, resolve},
                   {R::Wanted{1 * ms, "speakers"}, State::creating, connect("speakers")},
                   // A switch before the server answered: that stream is let go.
                   {R::Wanted{2 * ms, "headphones"}, State::creating, connect("headphones", true)},
                   {R::StreamReady{3 * ms}, State::ready, none},
                   {R::Audio{25 * ms}, State::ready, none},
                   {R::Wanted{30 * ms, "headphones"}, State::ready, none},
                   {R::Wanted{40 * ms, std::nullopt}, State::waitingForDevice, retire},
                   // Looked at again now and then, should a device event be missed.
                   {R::Tick{4 * s}, State::waitingForDevice, none},
                   {R::Tick{4 * s + 40 * ms}, State::waitingForDevice, resolve},
                   {R::Wanted{5 * s, "hdmi"}, State::creating, connect("hdmi")},
                   {R::StreamReady{5 * s}, State::ready, none},
                   {R::Stop{6 * s}, State::idle, retire},
                   {R::Wanted{6 * s, "speakers"}, State::idle, none},
               });
  EXPECT_EQ(machine.device(), "hdmi");
}

// A stream that recorded and was ended is replaced at once. A device that keeps refusing streams
// is asked again after 250 ms, then longer and longer, up to every four seconds; audio from it
// starts the delays afresh, and another device is tried at once.
TEST(RouteMachine, BacksOffFromARefusingDevice) {
  RouteMachine machine;
  run(machine,
      {
          {R::Start{0}, State::waitingForDevice, resolve},
          {R::Wanted{0, "usb"}, State::creating, connect("usb")},
          {R::StreamReady{10 * ms}, State::ready, none},
          {R::Audio{1 * s}, State::ready, none},
          {R::StreamFailed{1 * s + 100 * ms}, State::retrying, {.retire = true, .resolve = true}},
          {R::Wanted{1 * s + 100 * ms, "usb"}, State::creating, connect("usb")},
      });
  std::vector<Micros> attempts;
  Micros now = 1 * s + 100 * ms;
  machine.handle(R::StreamFailed{now});
  while (now < 30 * s) {
    now += 10 * ms;
    if (machine.handle(R::Tick{now}).resolve) {
      EXPECT_EQ(machine.state(), State::retrying);
      EXPECT_EQ(machine.handle(R::Wanted{now, "usb"}), connect("usb"));
      attempts.push_back(now);
      EXPECT_EQ(machine.handle(R::StreamFailed{now}), retire);
    }
  }
  ASSERT_GE(attempts.size(), 5u);
  EXPECT_EQ(attempts[0], 1 * s + 350 * ms);
  EXPECT_EQ(attempts[1] - attempts[0], 500 * ms);
  EXPECT_EQ(attempts[2] - attempts[1], 1000 * ms);
  EXPECT_EQ(attempts[3] - attempts[2], 2000 * ms);
  EXPECT_EQ(attempts.back() - attempts[attempts.size() - 2], 4000 * ms);
  // The refusing device is not asked for again before its time; another one is, at once.
  run(machine, {
                   {R::Wanted{now, "usb"}, State::backingOff, none},
                   {R::Wanted{now, "headset"}, State::creating, connect("headset")},
                   {R::StreamReady{now}, State::ready, none},
                   {R::StreamFailed{now}, State::backingOff, retire},  // no audio yet
                   {R::Tick{now + 249 * ms}, State::backingOff, none},
                   {R::Tick{now + 250 * ms}, State::retrying, resolve},
                   {R::Wanted{now + 260 * ms, std::nullopt}, State::waitingForDevice, none},
               });
}

// What the server marks empty (a graph's first cycle after a link) shows that the stream works,
// so its end is asked about again at once, but it is not the device heard: the device's own
// first audio sets the moment the source is heard from.
TEST(RouteMachine, EmptyCyclesAreDeliveredButNotHeard) {
  RouteMachine machine;
  const Actions again{.retire = true, .resolve = true};
  run(machine, {
                   {R::Start{0}, State::waitingForDevice, resolve},
                   {R::Wanted{0, "mic"}, State::creating, connect("mic")},
                   {R::StreamReady{10 * ms}, State::ready, none},
                   {R::Audio{30 * ms, 10 * ms, false}, State::ready, none},
               });
  EXPECT_FALSE(machine.heard());
  run(machine, {
                   {R::Audio{50 * ms, 30 * ms}, State::ready, none},
                   {R::Audio{70 * ms, 50 * ms}, State::ready, none},
               });
  EXPECT_TRUE(machine.heard());
  EXPECT_EQ(machine.heardFrom(), 30 * ms);
  run(machine, {
                   {R::StreamFailed{80 * ms}, State::retrying, again},
                   {R::Wanted{80 * ms, "mic"}, State::creating, connect("mic")},
                   {R::StreamReady{90 * ms}, State::ready, none},
                   {R::Audio{110 * ms, 90 * ms, false}, State::ready, none},
                   {R::StreamFailed{120 * ms}, State::retrying, again},
               });
  EXPECT_FALSE(machine.heard());
}

// The server goes away: the stream goes with it, and a server that comes back is looked at
// afresh. A stream the tool cannot use ends system audio when it is all there is; the
// microphone (or system audio beside it) waits for another device.
TEST(RouteMachine, ServerLossAndABrokenStream) {
  RouteMachine machine({.fatal = true});
  run(machine,
      {
          {R::Start{0}, State::waitingForDevice, resolve},
          {R::Wanted{0, "speakers"}, State::creating, connect("speakers")},
          {R::StreamReady{5 * ms}, State::ready, none},
          {R::ServerLost{1 * s}, State::serverLost, retire},
          {R::StreamFailed{1 * s}, State::serverLost, none},
          {R::Tick{20 * s}, State::serverLost, none},
          {R::Wanted{20 * s, "speakers"}, State::serverLost, none},
          {R::ServerBack{21 * s}, State::waitingForDevice, resolve},
          {R::Wanted{21 * s, "speakers"}, State::creating, connect("speakers")},
          {R::StreamBroken{22 * s, "no resampler"}, State::failed, {.retire = true, .fail = true}},
          {R::Wanted{23 * s, "hdmi"}, State::failed, none},
      });
  EXPECT_EQ(machine.failure(), "no resampler");

  RouteMachine microphone;
  run(microphone, {
                      {R::Start{0}, State::waitingForDevice, resolve},
                      {R::Wanted{0, "mic"}, State::creating, connect("mic")},
                      {R::StreamBroken{5 * ms, "no resampler"}, State::unusable, retire},
                      {R::Wanted{1 * s, "mic"}, State::unusable, none},
                      {R::Wanted{2 * s, "headset"}, State::creating, connect("headset")},
                  });
}

}  // namespace
}  // namespace quillmere::policy
