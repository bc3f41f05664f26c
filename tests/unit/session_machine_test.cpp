// One capture session from start to end, and the look at the server it shares with the content
// queries: (state, event) -> (state, actions), fed without a server.
#include "capture/policy/session_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/policy/snapshot_query.h"

namespace quillmere::policy {
namespace {

using Phase = SessionMachine::Phase;
using Actions = SessionMachine::Actions;
using S = SessionMachine;

constexpr Micros ms = 1000;
constexpr Micros s = 1'000'000;

struct Step {
  SessionMachine::Event event;
  Phase phase;
  Actions actions;
};

void run(SessionMachine& machine, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(machine.handle(steps[i].event), steps[i].actions);
    EXPECT_EQ(std::string(toString(machine.phase())), toString(steps[i].phase));
  }
}

const Actions none{};
const Actions endStreams{.endStreams = true};
const Actions started{.startClock = true, .completeStart = std::optional<std::string>()};
Actions startFails(const std::string& why) {
  return {.completeStart = std::optional<std::string>(why)};
}

// Capture runs once every route records after a first look at the server, and not before; a
// start that cannot work ends every stream first, then says why; a stop while starting completes
// the start too.
TEST(SessionMachine, StartsOnceEveryRouteRecordsAndEndsItsStreamsBeforeSayingWhyNot) {
  S ok;
  run(ok, {
              {S::Start{0}, Phase::starting, {.startRoutes = true}},
              {S::RoutesReady{1 * ms}, Phase::starting, none},  // no look at the server yet
              {S::Resolved{2 * ms}, Phase::starting, none},
              {S::RoutesReady{3 * ms}, Phase::running, started},
              {S::Start{4 * ms}, Phase::running, startFails("Capture has been started already")},
              {S::Stop{5 * ms}, Phase::ending, endStreams},
              {S::Stop{6 * ms}, Phase::ending, none},
              {S::StreamsEnded{7 * ms}, Phase::ended, {.completeStop = true}},
              {S::Stop{8 * ms}, Phase::ended, {.completeStop = true}},
          });
  S refused;
  run(refused, {
                   {S::Start{0}, Phase::starting, {.startRoutes = true}},
                   {S::Resolved{1 * ms}, Phase::starting, none},
                   {S::RouteRefused{2 * ms, "No microphone found"}, Phase::ending, endStreams},
                   {S::Tick{3 * ms}, Phase::ending, none},
                   // The server never answers for its streams: the end goes on without it.
                   {S::Tick{2 * s + 2 * ms}, Phase::ended, startFails("No microphone found")},
               });
  S unanswered;
  run(unanswered, {
                      {S::Start{0}, Phase::starting, {.startRoutes = true}},
                      {S::ResolveFailed{1 * ms, "Could not ask"}, Phase::ending, endStreams},
                      {S::StreamsEnded{2 * ms}, Phase::ended, startFails("Could not ask")},
                  });
  S stopped;
  run(stopped,
      {
          {S::Start{0}, Phase::starting, {.startRoutes = true}},
          {S::Stop{1 * ms}, Phase::ending, endStreams},
          {S::StreamsEnded{2 * ms},
           Phase::ended,
           {.completeStart = std::optional<std::string>("Capture was stopped before it started"),
            .completeStop = true}},
      });
}

// System audio alone: it ends the run ten seconds after its last audio. Both sources: one that
// stalls while the other delivers is silence on the clock; the run ends when neither has
// delivered for ten seconds.
TEST(SessionMachine, TheWatchCountsFromTheLastAudio) {
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both sources" : "system audio");
    S machine({.bothSources = both});
    machine.handle(S::Start{0});
    machine.handle(S::Resolved{0});
    machine.handle(S::RoutesReady{0});
    machine.handle(S::Audio{1 * s, S::Source::system});
    for (Micros t = 2 * s; t <= 30 * s; t += s)
      machine.handle(S::Audio{t, S::Source::microphone});
    const S::Tick tick{11 * s, "speakers.monitor", "mic"};
    // While the server is away, the connection's watch speaks, not this one.
    EXPECT_EQ(machine.handle(S::Tick{11 * s, "speakers.monitor", "mic", true}), none);
    if (!both) {
      run(machine, {{tick, Phase::ending, endStreams},
                    {S::StreamsEnded{11 * s},
                     Phase::ended,
                     {.failRun = "No audio came from \"speakers.monitor\" for 10 seconds"}}});
      continue;
    }
    run(machine,
        {{tick, Phase::running, none},
         {S::Tick{39 * s, "speakers.monitor", "mic"}, Phase::running, none},
         {S::Tick{40 * s, "speakers.monitor", "mic"}, Phase::ending, endStreams},
         {S::StreamsEnded{40 * s},
          Phase::ended,
          {.failRun = "No audio came from \"speakers.monitor\" or \"mic\" for 10 seconds"}}});
  }
}

// Questions to the server: one out at a time, and those that come meanwhile make exactly one
// more; a lost connection forgets the one out.
TEST(SnapshotQuery, OneQuestionAtATimeAndNoneMissed) {
  using Q = SnapshotQuery;
  SnapshotQuery query;
  const struct {
    Q::Event event;
    Q::State state;
    bool ask;
  } steps[] = {
      {Q::Want{}, Q::State::asked, true},       {Q::Want{}, Q::State::askedAgain, false},
      {Q::Want{}, Q::State::askedAgain, false}, {Q::Answered{}, Q::State::asked, true},
      {Q::Answered{}, Q::State::idle, false},   {Q::Want{}, Q::State::asked, true},
      {Q::Forget{}, Q::State::idle, false},     {Q::Want{}, Q::State::asked, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(query.handle(step.event).ask, step.ask);
    EXPECT_EQ(query.state(), step.state);
  }
}

}  // namespace
}  // namespace quillmere::policy
