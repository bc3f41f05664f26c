#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/canceller_choice.h"
#include "dsp/echo_canceller.h"
#include "dsp/echo_delay.h"
#include "dsp/echo_path_follower.h"
#include "dsp/high_pass_filter.h"

namespace quillmere {

// Where the two sources meet on their one clock, for a microphone without the echo of what the
// computer plays. Both come in as their time lines place them (silence included), so sample n of
// one is the moment of sample n of the other: system audio, the far end, is kept as the
// reference and passes on untouched; the microphone, the near end, is high-passed and goes
// through the canceller in 10 ms frames once system audio has reached the same moment, and then
// on to its output. The canceller's own buffering (7 ms) is taken back out, so the microphone's
// samples keep their moments. Nothing is allocated per chunk. While system audio streams, a
// microphone frame waits for the far end of its moment as long as the output's own blocks can
// keep it (its largest recent block, as far as it came behind the microphone, and a frame): an
// output that renders in large blocks (Bluetooth, a large graph quantum) is still cancelled. Once
// the output has stalled or has no device, the microphone goes on at once with silence as its
// reference. With no echo found in the far end's sound (headphones), the microphone passes the
// cancellers by and comes out as it went in. Driven from one thread (the capture loop's).
//
// How late the echo comes is not known at the start: a laptop's speakers take a few
// milliseconds, a Bluetooth speaker hundreds. Until the echo's delay is clear, four cancellers
// with the far end held back by different amounts learn the room side by side, together reaching
// echoes up to 470 ms late, and the one that reaches echoes from the start speaks for the
// microphone. An echo path that drifts (speakers heard through another clock) is held still for
// the cancellers by moving the far end they get with it (EchoPathFollower): the far end comes to
// them 4 ms late for that, and exactly as it was while the path stays put. When the path is first
// found, with the delay, one canceller takes over from them all: it holds the far end back for
// the delay, with the path's strongest part where it is best in the library's blocks (across a
// block's edge, a drifting path takes the library seconds longer to learn), and goes through the
// last four seconds at once (about 20 ms of work, once), so it carries on already in tune with
// the room. Where the path is not found, the one whose reach holds the echo early carries on
// alone once the delay is clear; an echo beyond them all is reached by a new hold. After that a
// hold moves only when the echo leaves the canceller's reach.
class EchoJunction {
 public:
  // Both sources come in at the canceller's rate.
  static constexpr std::uint32_t rate = EchoCanceller::sampleRate;

  // Throws Error when the canceller cannot be set up.
  // `followPath`: the far end moved with an echo path that drifts (for measuring without).
  explicit EchoJunction(EchoCanceller::Settings settings = {}, bool startSideBySide = true,
                        bool followPath = true);
  ~EchoJunction();

  // System audio as placed on the time line, from its first sample on. Returns the microphone's
  // samples it let through, cleaned (valid until the next call; often none).
  std::span<const std::int16_t> farEnd(std::span<const std::int16_t> samples);
  // The microphone as placed on the time line, from its first sample on. Returns what it lets
  // through, cleaned, in whole frames (valid until the next call).
  std::span<const std::int16_t> nearEnd(std::span<const std::int16_t> samples);
  // Whether system audio streams now (a device, not stalled): the microphone waits for it only
  // then. Returns the microphone's samples that no longer wait, as nearEnd() does.
  std::span<const std::int16_t> farStreaming(bool streaming);
  // How long a microphone frame may now wait for its far end, in samples.
  std::size_t longestWait() const;
  // At the run's end: the microphone's whole frames that still wait for their far end go on
  // with what there is of it (returned as nearEnd() does); nothing waits from then on.
  std::span<const std::int16_t> drain() { return farStreaming(false); }

  // For measuring: how far the far end is held back for the canceller that speaks, once the
  // delay is settled; the frames cancellers worked on, and those they were spared, summed.
  std::optional<int> settledHoldMs() const;
  std::uint64_t framesCancelled() const;
  std::uint64_t framesSpared() const;
  // The echo's delay behind the cancellers' far end, once estimated; how far the far end is
  // moved for a drifting path now, in samples, and the drift's rate.
  std::optional<int> delayMs() const { return delay_.milliseconds(); }
  // How late the echo comes behind the output's audio of the same moment, once estimated.
  std::optional<int> echoDelayMs() const;
  double pathShift() const { return path_.shift(); }
  std::optional<double> pathDrift() const { return path_.drift(); }

 private:
  // Cleans every near-end frame whose far end is in, or that has waited too long for it.
  std::span<const std::int16_t> process();
  // Lets the cancellers not kept go, and holds the far end back anew, as decided.
  void follow(const CancellerChoice::Decision& decision);
  // Lets every canceller go but those at `indices`, which stay in their order.
  void keepOnly(std::span<const std::size_t> indices);
  // Once the echo's path is first found: one canceller, holding the far end back for the
  // estimate and placing the path where it is best in the library's blocks, brought up to date
  // on the last seconds, takes over from those there.
  void placeForPath();

  static constexpr std::size_t frame = EchoCanceller::frameSamples;

  EchoCanceller::Settings settings_;
  // Side by side until the echo's delay settles, then the one left.
  std::vector<std::unique_ptr<EchoCanceller>> cancellers_;
  CancellerChoice choice_;
  bool settled_ = false;
  // Each one's output for the frame at hand, and its energy.
  std::vector<std::array<std::int16_t, frame>> outputs_;
  std::vector<double> outputEnergies_;
  std::uint64_t retiredCancelled_ = 0, retiredSpared_ = 0;
  EchoDelay delay_;
  EchoPathFollower path_;
  bool followPath_;
  HighPassFilter highPass_;
  // The far end from the oldest frame not yet used on, by absolute sample index.
  std::vector<std::int16_t> far_;
  std::uint64_t farStart_ = 0;  // index of far_[0]
  std::uint64_t farEnd_ = 0;    // index one past the newest far-end sample
  // The near end waiting for its far end, from index nearStart_ on.
  std::vector<std::int16_t> near_;
  std::uint64_t nearStart_ = 0;
  // How far behind the near end each far-end chunk reached, while system audio streamed: the
  // largest over this window of far-end samples and the one before.
  bool farStreaming_ = true;
  std::size_t farBehind_ = 0, farBehindBefore_ = 0;
  std::uint64_t farWindowEnd_ = 0;
  // The microphone as it came, for passing the cancellers by: its last samples, the frame at hand.
  std::array<std::int16_t, EchoCanceller::latencySamples> heardTail_{};
  std::array<std::int16_t, EchoCanceller::frameSamples> heard_{};
  std::vector<std::int16_t> cleaned_;  // scratch for one run of frames
  std::size_t latencyLeft_;            // samples of the canceller's buffering still to take out
  // The cancellers' last frames, far end and high-passed microphone, from frame framesSeen_ -
  // (what is kept) on, until the cancellers are placed: one placed anew goes through them.
  std::vector<std::int16_t> pastReference_, pastNear_;
  std::uint64_t framesSeen_ = 0;
  bool placed_ = false;
};

}  // namespace quillmere
