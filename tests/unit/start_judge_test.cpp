// How a start is judged and how often the loop ticks, from tables of how the sources stand.
#include "capture/policy/start_judge.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture/policy/tick_rule.h"

namespace quillmere::policy {
namespace {

using State = RouteMachine::State;
using Kind = StartVerdict::Kind;

constexpr Moment now{.real = 70'000'000, .awake = 10'000'000};

// Ready since `readyFor` before now; heard when it has delivered audio since, its first sample
// `ahead` of now.
RouteAtStart system(State state, bool heard = true, Micros readyFor = 0, Micros ahead = -1) {
  return {.state = state,
          .device = "out.monitor",
          .lastFailure = "Access denied",
          .heard = heard,
          .readySince = now.awake - readyFor,
          .heardFrom = now.real + ahead};
}
RouteAtStart microphone(State state, bool heard = true, Micros readyFor = 0) {
  return {.state = state,
          .microphone = true,
          .device = "mic",
          .failure = "Cannot use it",
          .heard = heard,
          .readySince = now.awake - readyFor,
          .heardFrom = now.real - 20'000};
}

TEST(StartJudge, EverySourceRecordsOrOneSaysWhyNot) {
  const struct {
    const char* name;
    std::vector<RouteAtStart> routes;
    StartVerdict verdict;
  } cases[] = {
      {"AllRecord", {system(State::ready), microphone(State::ready)}, {Kind::ready}},
      {"OneOnItsWay", {system(State::ready), microphone(State::creating)}, {Kind::waiting}},
      // The clock starts when every source is heard, or has had its time to be.
      {"OneNotHeardYet",
       {system(State::ready), microphone(State::ready, false, firstAudioWait - 1)},
       {Kind::waiting}},
      {"OneNeverHeard",
       {system(State::ready), microphone(State::ready, false, firstAudioWait)},
       {Kind::ready}},
      // Its first sample's moment is yet to come (a graph dates a cycle ahead): sample 0 would
      // be silence.
      {"FirstSampleAhead",
       {system(State::ready, true, 0, 3'000), microphone(State::ready)},
       {Kind::waiting}},
      {"NoOutput",
       {system(State::waitingForDevice)},
       {Kind::refused, "The sound output \"out\" is gone"}},
      {"NoMicrophone",
       {system(State::ready), microphone(State::waitingForDevice)},
       {Kind::refused, "No microphone found"}},
      {"StreamRefused",
       {system(State::backingOff)},
       {Kind::refused, "Could not record from \"out.monitor\": Access denied"}},
      {"ServerWent",
       {system(State::serverLost)},
       {Kind::refused, "Could not record from \"out.monitor\": Connection terminated"}},
      {"Unusable",
       {system(State::ready), microphone(State::unusable)},
       {Kind::refused, "Cannot use it"}},
      // A refusal is told even while another source is still on its way.
      {"RefusedBeforeReady",
       {system(State::creating), microphone(State::failed)},
       {Kind::refused, "Cannot use it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgeStart(c.routes, "out", "Connection terminated", now), c.verdict);
  }
}

TEST(TickRule, BusyWhileAnythingIsOnItsWayCalmWhileAllRecord) {
  using Phase = SessionMachine::Phase;
  using Connection = ConnectionMachine::State;
  const struct {
    const char* name;
    TickNeeds needs;
    Micros period;
  } cases[] = {
      {"NoSession", {.connection = Connection::ready}, 0},
      {"ServerBeingFoundAgain", {.connection = Connection::lost}, busyTick},
      {"Starting", {.connection = Connection::ready, .session = Phase::starting}, busyTick},
      {"AllRecord", {.connection = Connection::ready, .session = Phase::running}, calmTick},
      {"ASourceDoesNotRecord",
       {.connection = Connection::ready, .session = Phase::running, .routeBusy = true},
       busyTick},
      {"NoApplicationPlays",
       {.connection = Connection::ready, .session = Phase::running, .silentMix = true},
       busyTick},
      {"Ending", {.connection = Connection::ready, .session = Phase::ending}, busyTick},
      {"Ended", {.connection = Connection::ready, .session = Phase::ended}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tickPeriod(c.needs), c.period);
  }
}

}  // namespace
}  // namespace quillmere::policy
