// What the parent is told of one source, from what its route does: each device and why, a
// reconnection and its end, and a gap once the source's audio is back.
#include "capture/policy/source_report.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::policy {
namespace {

using State = RouteMachine::State;

// The device asked for in turn (named: the parent's), and the reason said, or none.
TEST(SourceReport, SaysEachDeviceOnceWithWhy) {
  const struct {
    const char* what;
    bool anyNamed;
    std::vector<std::pair<std::string, bool>> chosen;
    std::vector<std::optional<std::string>> said;
  } cases[] = {
      {"the defaults",
       false,
       {{"speakers", false}, {"speakers", false}, {"headphones", false}},
       {"default", std::nullopt, "default changed"}},
      {"named, there from the start, gone and back",
       true,
       {{"usb", true}, {"speakers", false}, {"speakers", false}, {"usb", true}},
       {"named", "fallback", std::nullopt, "named device back"}},
      {"named, not there at the start",
       true,
       {{"speakers", false}, {"usb", true}},
       {"fallback", "named"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SourceReport report;
    for (std::size_t i = 0; i < c.chosen.size(); ++i) {
      const auto why = report.deviceChosen(c.chosen[i].first, c.chosen[i].second, c.anyNamed);
      EXPECT_EQ(why ? std::optional<std::string>(*why) : std::nullopt, c.said[i]) << i;
    }
  }
}

// The route's transitions in turn, and what is said: a failed stream or a lost server is a
// reconnection until the route records again; a switch (ready to creating to ready) is none.
TEST(SourceReport, SaysReconnectingAndBackForLossesOnly) {
  using C = SourceReport::Connection;
  const struct {
    const char* what;
    std::vector<State> states;
    std::vector<std::optional<C>> said;
  } cases[] = {
      {"a switch", {State::ready, State::creating, State::ready}, {std::nullopt, std::nullopt}},
      {"a stream that failed",
       {State::ready, State::backingOff, State::retrying, State::creating, State::ready},
       {C::reconnecting, std::nullopt, std::nullopt, C::back}},
      {"the server gone while a stream was made",
       {State::creating, State::serverLost, State::waitingForDevice, State::creating, State::ready},
       {C::reconnecting, std::nullopt, std::nullopt, C::back}},
      {"the first start",
       {State::idle, State::waitingForDevice, State::creating, State::ready},
       {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SourceReport report;
    for (std::size_t i = 1; i < c.states.size(); ++i)
      EXPECT_EQ(report.stateChanged(c.states[i - 1], c.states[i]), c.said[i - 1]) << i;
  }
}

// Silence that follows silence is one gap, from its first sample, with the cause it began with;
// it is said once, when audio comes.
TEST(SourceReport, AGapIsSaidOnceAudioComes) {
  SourceReport report;
  EXPECT_FALSE(report.audio());
  report.silence(1000, 0, "hole", true);
  EXPECT_FALSE(report.audio()) << "no silence, no gap";
  report.silence(1000, 320, "no stream", false);
  report.silence(1320, 16000, "server gone", false);
  const auto gap = report.audio();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->from, 1000u);
  EXPECT_EQ(gap->samples, 16320u);
  EXPECT_STREQ(gap->cause, "no stream");
  EXPECT_FALSE(report.audio());
}

// One application's stream tells only the silence its own audio placed: what it lost, the time a
// move took. Silence while it has no stream or gives nothing is the application being quiet.
TEST(SourceReport, AnApplicationTellsOnlyWhatItsAudioPlaced) {
  SourceReport report(SourceReport::Of::application);
  report.silence(0, 8000, "no stream", false);  // before its first audio
  report.silence(8000, 32000, "stall", false);
  EXPECT_FALSE(report.audio());
  report.silence(40000, 341, "hole", true);
  report.silence(40341, 700, "no stream", true);  // then moved, and placed by its new clock
  const auto gap = report.audio();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->from, 40000u);
  EXPECT_EQ(gap->samples, 1041u);
  EXPECT_STREQ(gap->cause, "hole");
  // A source tells all of it.
  SourceReport source;
  source.silence(0, 8000, "no stream", false);
  ASSERT_TRUE(source.audio());
}

TEST(SourceReport, TickSilenceStandsForWhatTheMachinesSay) {
  using Connection = ConnectionMachine::State;
  EXPECT_STREQ(tickSilenceCause(Connection::lost, State::ready), "server gone");
  EXPECT_STREQ(tickSilenceCause(Connection::retrying, State::waitingForDevice), "server gone");
  EXPECT_STREQ(tickSilenceCause(Connection::ready, State::serverLost), "server gone");
  EXPECT_STREQ(tickSilenceCause(Connection::ready, State::ready), "stall");
  EXPECT_STREQ(tickSilenceCause(Connection::ready, State::backingOff), "no stream");
  EXPECT_STREQ(tickSilenceCause(Connection::ready, State::waitingForDevice), "no stream");
}

}  // namespace
}  // namespace quillmere::policy
