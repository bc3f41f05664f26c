#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quillmere {

// Which of the echo cancellers learning side by side speaks for the microphone, when one is
// kept alone, and when another is tried beside it. Pure: one call per 10 ms frame with what the
// frame showed, a decision out.
//
// Side by side (each holding the far end back by its own amount), the one whose output has been
// quietest while the far end sounded speaks: the rest of its output is the near end, the same in
// all of them, so the quietest has the least echo left. When the echo's delay is clear, the one
// whose reach holds it early is kept alone, unless another that also keeps it in reach cancels
// clearly better. One that cancels clearly better with the echo out of its reach is kept only
// if it still does after three seconds of far-end sound: early on, a canceller with less of the
// room in its reach learns faster, but a delay estimate can also be wrong. Meanwhile only those
// two, the quietest and the one the delay points to, go on learning: no other can be kept. With
// no delay after 5 s of far-end sound (headphones: there is no echo) the quietest is kept, and
// the microphone passes it by until a delay is found: a canceller with no echo to take still
// takes from the voice (a steady tone of its under a steady far end, all of it). Kept
// alone, when the estimate has stood outside its reach for a second of far-end sound (the output
// moved to another speaker), a canceller with the far end held back for it is tried beside it for
// three, and kept instead only if it cancels clearly better: a near voice over the echo can sway an
// estimate, and the trial costs a canceller's work for a moment, where moving the one there would
// cost the room. Whenever one canceller takes over from those there (placed() — its caller found
// the echo's path and brought one up to date for it), it is the one kept alone.
class CancellerChoice {
 public:
  struct Frame {
    std::optional<int> delayMs;              // the echo's delay, once clear
    bool farSound = false;                   // the far end sounded in this frame
    std::span<const double> outputEnergies;  // each canceller's output energy, in order
  };
  struct Decision {
    std::size_t speaking = 0;             // whose output goes on
    std::optional<std::size_t> keepOnly;  // keep this one and let the others go
    // Keep these two (in this order) and let the others go; the indices then count from them.
    std::optional<std::array<std::size_t, 2>> keepTwo;
    std::optional<int> tryHoldMs;  // start one more, holding the far end back this much
    // No echo is heard (headphones): the microphone goes on as it came, not as cancelled.
    bool passThrough = false;
  };

  // `holdsMs`: how far each canceller there is holds the far end back, in order; one alone, or
  // several side by side.
  explicit CancellerChoice(std::vector<int> holdsMs);

  Decision next(const Frame& frame);

  // One canceller, holding the far end back by `holdMs`, has taken over from those there (the
  // echo's path was found): it speaks alone, on the footing of the one that spoke.
  void placed(int holdMs);

  // Whether a canceller holding the far end back by `holdMs` keeps an echo `delayMs` late in its
  // reach: late enough that an estimate a frame off still falls in it, early enough to leave
  // most of the reach to the room's tail.
  static bool keeps(int delayMs, int holdMs);

 private:
  enum class Phase { sideBySide, alone, trying };

  // The one side by side that holds the far end back the most while keeping the echo early in
  // its reach (or the next, which keeps it, where that one has it too late); the first where the
  // echo is shorter than they all reach.
  std::size_t reaching(int delayMs) const;
  std::size_t quietest() const;
  Decision keep(std::size_t index);
  Decision keepTwo(std::size_t first, std::size_t second, std::size_t quietest);

  Phase phase_;
  std::vector<int> holdsMs_;
  std::size_t speaking_ = 0;
  // While the far end sounded or its echo may still be heard: each output's energy, averaged over
  // about half a second, since the cancellers there began together.
  std::vector<double> outputs_;
  std::size_t framesSinceSound_ = 1000;
  std::size_t heardFrames_ = 0;
  std::size_t soundFrames_ = 0;
  // Side by side: far-end sound while the delay and the quietest disagreed.
  std::size_t disagreeingFrames_ = 0;
  // Alone: the estimate standing outside the reach and for how long; a delay tried and turned
  // down is not tried again.
  std::optional<int> outsideDelayMs_;
  std::size_t outsideFrames_ = 0;
  std::optional<int> turnedDownMs_;
  bool noEcho_ = false;  // no delay was found in the far end's sound
};

}  // namespace quillmere
