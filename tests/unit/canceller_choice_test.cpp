// Which canceller speaks, which is kept and which is tried, from tables of frames: the quietest
// speaks side by side, the delay picks the one kept unless another that also reaches it cancels
// clearly better (one that does not is kept only after 3 s of doing so, and meanwhile those two
// alone go on), and kept alone, another is tried only for an echo that stays out of reach, and
// kept only if it cancels clearly better.
#include "dsp/canceller_choice.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

const std::vector<int> holds = {0, 60, 120, 180, 240, 300};

// A stretch of frames that all show the same.
struct Stretch {
  int frames;
  std::optional<int> delayMs;
  bool farSound;
  std::vector<double> outputs;  // each canceller's output energy
};

// What the last frame of the stretches decided, and every decision that let cancellers go or
// started one, in order; side by side, indices count the cancellers as they were at the start (as
// the stretches' outputs do), whichever have been let go since.
struct Seen {
  CancellerChoice::Decision last;
  std::vector<CancellerChoice::Decision> changes;
  std::vector<CancellerChoice::Decision> narrowed;  // those that kept two
};

Seen run(CancellerChoice& choice, const std::vector<Stretch>& stretches) {
  Seen seen;
  // Once two are kept side by side, the start's indices of those two; until then the stretches'
  // outputs are the choice's.
  std::vector<std::size_t> two;
  for (const Stretch& s : stretches) {
    for (int i = 0; i < s.frames; ++i) {
      std::vector<double> outputs = s.outputs;
      if (!two.empty())
        outputs = {s.outputs[two[0]], s.outputs[two[1]]};
      auto decision =
          choice.next({.delayMs = s.delayMs, .farSound = s.farSound, .outputEnergies = outputs});
      if (!two.empty()) {
        decision.speaking = two[decision.speaking];
        if (decision.keepOnly)
          decision.keepOnly = two[*decision.keepOnly];
      }
      if (decision.keepOnly)
        two.clear();
      if (decision.keepTwo) {
        two = {(*decision.keepTwo)[0], (*decision.keepTwo)[1]};
        seen.narrowed.push_back(decision);
      }
      seen.last = decision;
      if (decision.keepOnly || decision.tryHoldMs)
        seen.changes.push_back(decision);
    }
  }
  return seen;
}

TEST(CancellerChoice, SideBySide) {
  using Two = std::array<std::size_t, 2>;
  const std::vector<double> flat(6, 1.0);
  const std::vector<double> thirdQuieter = {1, 1, 0.1, 1, 1, 1};
  const std::vector<double> lastQuieter = {1, 1, 1, 1, 1, 0.1};
  const std::vector<double> secondQuieter = {1, 0.1, 1, 1, 1, 1};
  const std::vector<double> thirdABitQuieter = {1, 1, 0.7, 1, 1, 1};
  const std::vector<double> secondSomewhatQuieter = {1, 0.4, 1, 1, 1, 1};
  const struct {
    const char* name;
    std::vector<Stretch> stretches;
    std::size_t speaking;
    std::optional<std::size_t> kept;
    // The two left learning once the delay is known, when neither is kept at once.
    std::optional<Two> two = {};
  } cases[] = {
      {"TheFirstSpeaksAtFirst", {{20, {}, true, thirdQuieter}}, 0, {}},
      {"TheQuietestSpeaksOnceHeard", {{30, {}, true, thirdQuieter}}, 2, {}},
      {"NotForLessThan3dB", {{100, {}, true, thirdABitQuieter}}, 0, {}},
      // Silence long after the far end: nothing to judge by.
      {"NotFromSilence", {{200, {}, false, thirdQuieter}}, 0, {}},
      {"TheDelayKeepsTheOneThatReachesIt", {{30, {}, true, flat}, {1, 155, true, flat}}, 0, 1},
      {"AShortDelayKeepsTheFirst", {{30, {}, true, flat}, {1, 35, true, flat}}, 0, 0},
      {"AnEchoBeyondThemAllKeepsTheLast", {{30, {}, true, flat}, {1, 700, true, flat}}, 0, 5},
      // 170 ms is 50 ms into the third one's reach and 110 into the second's.
      {"UnlessAnotherThatReachesItCancelsClearlyBetter",
       {{30, {}, true, secondQuieter}, {1, 170, true, secondQuieter}},
       0,
       1},
      // 155 ms is out of the last one's reach: a delay estimate can be wrong, but early on a
      // canceller that reaches less of the room also learns faster.
      {"OneOutOfReachIsNotKeptAtOnce",
       {{30, {}, true, lastQuieter}, {299, 155, true, lastQuieter}},
       5,
       {},
       Two{1, 5}},
      {"OneOutOfReachIsKeptIfItStaysClearlyBetter",
       {{30, {}, true, lastQuieter}, {300, 155, true, lastQuieter}},
       0,
       5,
       Two{1, 5}},
      {"TheOneThatReachesItIsKeptOnceItCatchesUp",
       {{30, {}, true, lastQuieter},
        {100, 155, true, lastQuieter},
        {100, 155, true, secondQuieter}},
       0,
       1,
       Two{1, 5}},
      // 175 ms is 55 ms into the third one's reach, 115 into the second's; the second, 4 dB
      // quieter, has learnt faster: the third is kept once it has caught up (within 3 dB), or
      // after three seconds, not before.
      {"TheOneThatReachesItIsNotKeptBeforeItCatchesUp",
       {{30, {}, true, secondSomewhatQuieter}, {50, 175, true, secondSomewhatQuieter}},
       1,
       {},
       Two{1, 2}},
      {"ButOnceItHas",
       {{30, {}, true, secondSomewhatQuieter},
        {50, 175, true, secondSomewhatQuieter},
        {60, 175, true, flat}},
       0,
       2,
       Two{1, 2}},
      {"OrAfterThreeSeconds",
       {{30, {}, true, secondSomewhatQuieter}, {300, 175, true, secondSomewhatQuieter}},
       0,
       2,
       Two{1, 2}},
      {"NoDelayAfter5sOfSoundKeepsTheQuietest", {{500, {}, true, thirdQuieter}}, 0, 2},
      {"NotBefore", {{499, {}, true, thirdQuieter}}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellerChoice choice(holds);
    const Seen seen = run(choice, c.stretches);
    if (c.two) {
      ASSERT_EQ(seen.narrowed.size(), 1u);
      EXPECT_EQ(seen.narrowed[0].keepTwo, c.two);
    } else {
      EXPECT_TRUE(seen.narrowed.empty());
    }
    if (c.kept) {
      ASSERT_EQ(seen.changes.size(), 1u);
      EXPECT_EQ(seen.changes[0].keepOnly, c.kept);
      EXPECT_EQ(seen.changes[0].tryHoldMs, std::nullopt);
    } else {
      EXPECT_TRUE(seen.changes.empty());
      EXPECT_EQ(seen.last.speaking, c.speaking);
    }
  }
}

// Kept alone (held back 120 ms), with the echo's delay moving to 400 ms: another is tried once
// the estimate has stood there for a second of far-end sound, and kept after three if it
// cancels clearly better.
TEST(CancellerChoice, AloneTriesAnotherForAnEchoOutOfReach) {
  const std::vector<double> one = {1.0}, tried = {1.0, 0.1}, same = {1.0, 0.8}, worse = {0.1, 1.0};
  const int held = 120;
  const int newHold = 360;  // 400 ms, 40 ms into the reach
  const struct {
    const char* name;
    std::vector<Stretch> stretches;
    std::vector<std::optional<int>> tried;  // tryHoldMs of each change, in order
    std::vector<std::optional<std::size_t>> kept;
  } cases[] = {
      {"InReachNothing", {{500, 175, true, one}}, {}, {}},
      // 155 ms is only 35 ms into the reach: reflections may have put the estimate that late.
      {"TooEarlyInReachIsTried", {{100, 155, true, one}}, {115}, {{}}},
      {"NoDelayNothing", {{500, {}, true, one}}, {}, {}},
      {"NotBeforeASecondOfSound", {{99, 400, true, one}, {300, 400, false, one}}, {}, {}},
      {"AnEstimateThatWandersIsNotTried",
       {{60, 400, true, one}, {60, 600, true, one}, {60, 400, true, one}},
       {},
       {}},
      {"TriedAndKept", {{100, 400, true, one}, {300, 400, true, tried}}, {newHold, {}}, {{}, 1}},
      {"TriedAndTurnedDownThenNotAgain",
       {{100, 400, true, one}, {300, 400, true, same}, {500, 400, true, one}},
       {newHold, {}},
       {{}, 0}},
      {"TheOneThereSpeaksUntilTheOtherIsQuieter",
       {{100, 400, true, one}, {300, 400, true, worse}},
       {newHold, {}},
       {{}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellerChoice choice({held});
    const Seen seen = run(choice, c.stretches);
    ASSERT_EQ(seen.changes.size(), c.tried.size());
    for (std::size_t i = 0; i < seen.changes.size(); ++i) {
      EXPECT_EQ(seen.changes[i].tryHoldMs, c.tried[i]) << i;
      EXPECT_EQ(seen.changes[i].keepOnly, c.kept[i]) << i;
    }
  }
}

// While one is tried, the quieter of the two speaks.
TEST(CancellerChoice, TheQuieterSpeaksDuringATrial) {
  CancellerChoice choice({120});
  run(choice, {{100, 400, true, {1.0}}});
  const Seen seen = run(choice, {{50, 400, true, {1.0, 0.1}}});
  EXPECT_EQ(seen.last.speaking, 1u);
}

// Side by side 128 ms apart (their reaches end to end), the delay picks the one that has
// the echo early in its reach, not the one before it that has it late or past its reach.
TEST(CancellerChoice, HoldsFarApartKeepTheOneWithTheEchoEarly) {
  const std::vector<double> flat(3, 1.0);
  const struct {
    int delayMs;
    std::size_t kept;
  } cases[] = {{100, 0}, {170, 1}, {240, 1}, {300, 2}, {380, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delayMs);
    CancellerChoice choice({0, 128, 256});
    const Seen seen = run(choice, {{100, {}, true, flat}, {1, c.delayMs, true, flat}});
    ASSERT_EQ(seen.changes.size(), 1u);
    EXPECT_EQ(seen.changes[0].keepOnly, c.kept);
  }
}

// One canceller brought up to date for the echo's path takes over from those side by side: it
// speaks alone, and as for any one kept alone, another is tried only for an echo that leaves its
// reach.
TEST(CancellerChoice, OnePlacedForThePathCarriesOnAlone) {
  CancellerChoice choice(holds);
  run(choice, {{150, {}, true, std::vector<double>(holds.size(), 1.0)}});
  choice.placed(125);
  const Seen stays = run(choice, {{500, 165, true, {1.0}}});
  EXPECT_TRUE(stays.changes.empty());
  EXPECT_EQ(stays.last.speaking, 0u);
  const Seen moves = run(choice, {{100, 400, true, {1.0}}});
  ASSERT_EQ(moves.changes.size(), 1u);
  EXPECT_EQ(moves.changes[0].tryHoldMs, 360);

  // An echo too soon for any hold to put it early in the reach: none would hold it better.
  CancellerChoice soon(holds);
  soon.placed(0);
  EXPECT_TRUE(run(soon, {{500, 35, true, {1.0}}}).changes.empty());
}

// Headphones: no delay in 5 s of far-end sound, so the microphone passes the cancellers by, from
// then on and until an echo is found after all (the speakers came back on).
TEST(CancellerChoice, WithNoEchoTheMicrophonePassesUntilOneIsFound) {
  const std::vector<double> quietest(6, 1.0);
  CancellerChoice choice(holds);
  const auto frame = [&](std::optional<int> delayMs, bool farSound = true) {
    return choice.next({.delayMs = delayMs, .farSound = farSound, .outputEnergies = quietest});
  };
  for (int i = 0; i < 499; ++i)
    EXPECT_FALSE(frame({}).passThrough);
  const auto gaveUp = frame({});
  EXPECT_TRUE(gaveUp.passThrough);
  EXPECT_TRUE(gaveUp.keepOnly);
  for (int i = 0; i < 300; ++i)
    EXPECT_TRUE(frame({}, i % 2 == 0).passThrough);
  EXPECT_FALSE(frame(155).passThrough);
  EXPECT_FALSE(frame({}).passThrough);
}

TEST(CancellerChoice, KeepsAnEchoEarlyInTheReach) {
  EXPECT_FALSE(CancellerChoice::keeps(10, 0));  // before its reach
  // Perhaps the reflections' delay, with the direct path before the reach.
  EXPECT_FALSE(CancellerChoice::keeps(30, 0));
  EXPECT_TRUE(CancellerChoice::keeps(45, 0));
  EXPECT_TRUE(CancellerChoice::keeps(110, 0));
  EXPECT_FALSE(CancellerChoice::keeps(130, 0));  // leaves too little for the room's tail
  EXPECT_TRUE(CancellerChoice::keeps(400, 360));
}

}  // namespace
}  // namespace quillmere
