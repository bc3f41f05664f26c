#include "dsp/canceller_choice.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "dsp/echo_canceller.h"

namespace quillmere {

namespace {

// An echo is kept this far into a canceller's reach, from its far end as held back. The delay
// estimate follows the loudness of the whole echo, so a room's reflections put it up to 20 ms
// after the direct path (never before), and it is read in 10 ms frames: an echo estimated 40 ms
// into the reach is at least 15 ms into it.
constexpr int earliestInReachMs = 45, latestInReachMs = 110;
constexpr int earliestKeptMs = 40;
// The echo of a sound may come this long after it (frames of 10 ms).
constexpr std::size_t echoHeardFor = 50;
// The averages span about this many frames of sound.
constexpr double averageOver = 50;
// Another speaks once its output is this much quieter (3 dB), once they have heard this much.
constexpr double quieterToSpeak = 0.5;
constexpr std::size_t heardBeforeChoosing = 25;
// Another than the one the delay points to, or than the one there, is kept if it cancels this
// much better (6 dB).
constexpr double clearlyQuieter = 0.25;
// The quietest, where the delay puts the echo out of its reach, is kept only if it stays
// clearly the quietest for this long (3 s of far-end sound).
constexpr std::size_t disagreeFor = 300;
// No delay after this much far-end sound (5 s; an echo the microphone hears is estimated within
// four even a second late): the quietest is kept, the others stop learning a room with no echo,
// and the microphone passes them by.
constexpr std::size_t giveUpAfter = 500;
// Alone: a canceller is tried for another delay once the estimate has stood outside the reach
// for this long (1 s of far-end sound), and for this long (3 s).
constexpr std::size_t outsideFor = 100;
constexpr std::size_t trialFor = 300;
// Estimates this close are one delay.
constexpr int sameDelayMs = 10;

bool same(std::optional<int> a, int b) {
  return a && std::abs(*a - b) <= sameDelayMs;
}

}  // namespace

CancellerChoice::CancellerChoice(std::vector<int> holdsMs)
    : phase_(holdsMs.size() == 1 ? Phase::alone : Phase::sideBySide),
      holdsMs_(std::move(holdsMs)),
      outputs_(holdsMs_.size(), 0.0) {}

bool CancellerChoice::keeps(int delayMs, int holdMs) {
  const int into = delayMs - holdMs;
  return into >= earliestKeptMs && into <= latestInReachMs;
}

std::size_t CancellerChoice::reaching(int delayMs) const {
  std::size_t index = 0;
  for (std::size_t i = 0; i < holdsMs_.size(); ++i) {
    if (delayMs - holdsMs_[i] >= earliestInReachMs)
      index = i;
  }
  // Holds further apart than that leave an echo late in one's reach, or past it, and early in
  // the next one's.
  if (!keeps(delayMs, holdsMs_[index]) && index + 1 < holdsMs_.size() &&
      keeps(delayMs, holdsMs_[index + 1]))
    ++index;
  return index;
}

std::size_t CancellerChoice::quietest() const {
  return std::size_t(std::min_element(outputs_.begin(), outputs_.end()) - outputs_.begin());
}

CancellerChoice::Decision CancellerChoice::keep(std::size_t index) {
  phase_ = Phase::alone;
  holdsMs_ = {holdsMs_[index]};
  outputs_ = {outputs_[index]};
  speaking_ = 0;
  outsideDelayMs_.reset();
  outsideFrames_ = 0;
  return {.speaking = 0, .keepOnly = index};
}

void CancellerChoice::placed(int holdMs) {
  phase_ = Phase::alone;
  holdsMs_ = {holdMs};
  outputs_ = {outputs_[speaking_]};
  speaking_ = 0;
  outsideDelayMs_.reset();
  outsideFrames_ = 0;
}

CancellerChoice::Decision CancellerChoice::keepTwo(std::size_t first, std::size_t second,
                                                   std::size_t quietest) {
  // This frame's output is still the one that spoke, by the old count; from the next on, that
  // one if kept, else the quietest.
  const Decision decision{.speaking = speaking_, .keepTwo = std::array{first, second}};
  const std::size_t speaks = speaking_ == first || speaking_ == second ? speaking_ : quietest;
  holdsMs_ = {holdsMs_[first], holdsMs_[second]};
  outputs_ = {outputs_[first], outputs_[second]};
  speaking_ = speaks == second ? 1 : 0;
  return decision;
}

CancellerChoice::Decision CancellerChoice::next(const Frame& frame) {
  framesSinceSound_ = frame.farSound ? 0 : framesSinceSound_ + 1;
  soundFrames_ += frame.farSound;
  noEcho_ = noEcho_ && !frame.delayMs;
  if (framesSinceSound_ < echoHeardFor) {
    ++heardFrames_;
    const double weight = 1.0 / std::min(double(heardFrames_), averageOver);
    for (std::size_t i = 0; i < outputs_.size() && i < frame.outputEnergies.size(); ++i)
      outputs_[i] += (frame.outputEnergies[i] - outputs_[i]) * weight;
  }
  if (phase_ != Phase::alone && heardFrames_ >= heardBeforeChoosing &&
      outputs_[quietest()] < quieterToSpeak * outputs_[speaking_])
    speaking_ = quietest();

  switch (phase_) {
    case Phase::sideBySide: {
      if (frame.delayMs) {
        const std::size_t reaches = reaching(*frame.delayMs);
        const std::size_t q = quietest();
        const bool clearly = outputs_[q] < clearlyQuieter * outputs_[reaches];
        // The one that reaches the echo is kept once it cancels about as well as the quietest:
        // kept earlier, it would speak with less of the echo learnt than the one before it.
        if (!(outputs_[q] < quieterToSpeak * outputs_[reaches]))
          return keep(reaches);
        if (clearly && keeps(*frame.delayMs, holdsMs_[q]))
          return keep(q);
        // The quietest has the echo at the very edge of its reach or outside it, or the one
        // that reaches it has not caught up yet: it may only have learnt faster (its filter
        // reaches less of the room), or the estimate is wrong. Whichever it is shows once they
        // have all had time to learn; meanwhile the quietest speaks.
        disagreeingFrames_ += frame.farSound;
        if (disagreeingFrames_ >= disagreeFor)
          return keep(clearly ? q : reaches);
        // Only those two can be kept now: the rest let go, the work of four cancellers spared.
        if (holdsMs_.size() > 2)
          return keepTwo(std::min(q, reaches), std::max(q, reaches), q);
        return {.speaking = speaking_};
      }
      if (soundFrames_ >= giveUpAfter) {
        noEcho_ = true;
        Decision decision = keep(speaking_);
        decision.passThrough = true;
        return decision;
      }
      return {.speaking = speaking_};
    }
    case Phase::trying: {
      if (soundFrames_ < trialFor)
        return {.speaking = speaking_};
      // The one there (first) unless the one tried cancels clearly better.
      if (outputs_[1] < clearlyQuieter * outputs_[0])
        return keep(1);
      turnedDownMs_ = holdsMs_[1];
      return keep(0);
    }
    case Phase::alone:
      break;
  }

  // An echo sooner than any hold puts early in a reach may already have the hold it would get.
  if (!frame.delayMs || keeps(*frame.delayMs, holdsMs_[0]) ||
      same(turnedDownMs_, EchoCanceller::holdFor(*frame.delayMs)) ||
      EchoCanceller::holdFor(*frame.delayMs) == holdsMs_[0]) {
    outsideDelayMs_.reset();
    outsideFrames_ = 0;
    return {.passThrough = noEcho_};
  }
  if (!same(outsideDelayMs_, *frame.delayMs)) {
    outsideDelayMs_ = frame.delayMs;
    outsideFrames_ = 0;
  }
  outsideFrames_ += frame.farSound;
  if (outsideFrames_ < outsideFor)
    return {};
  // Beside the one there, from now on, on equal terms.
  const int hold = EchoCanceller::holdFor(*frame.delayMs);
  phase_ = Phase::trying;
  holdsMs_.push_back(hold);
  outputs_ = {0.0, 0.0};
  heardFrames_ = 0;
  soundFrames_ = 0;
  speaking_ = 0;
  return {.tryHoldMs = hold};
}

}  // namespace quillmere
