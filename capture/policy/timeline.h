#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/policy/drift_follower.h"
#include "capture/policy/time.h"

namespace quillmere::policy {

// Where one source's audio goes on the time line that every source shares: sample n is the
// moment n / rate after the one start, to within a chunk, for as long as capture runs. The frames
// carry no time stamps, so the sample index is the clock a reader lines sources up by.
//
// The device's own samples are the evidence. A stream's first audio is held for a moment and
// placed once, before any of it goes out: silence before it when it came late, its oldest
// samples dropped when they are from before (the start, or what the source already gave). From
// then on every sample follows the one before it, however late it arrives; a late chunk is a
// late chunk, never a lost one. Arrival times only tell the device's rate (DriftFollower), which
// the resampler follows. Silence stands in only where nothing can come: before a stream's first
// audio, while no stream exists, once a live stream has delivered nothing for seconds of the
// loop's awake time (so a process that was held still keeps what the server kept), and where a
// stream is a second or more short of real time for good (audio the server lost).
//
// Pure: the caller tells it the time and carries out what it says.
class Timeline {
 public:
  struct Settings {
    std::uint32_t rate = 16000;
    // How long a stream's first audio is held while its placement is decided: long enough to
    // see a few chunks, so a first chunk that came late (a hiccup of the machine) or one the
    // server held (a burst) does not set the stream's place.
    Micros holdFor = 100'000;
    // Awake time a live stream may deliver nothing before silence stands in for it.
    Micros stallAfter = 2'000'000;
    DriftFollower::Settings drift{};
  };

  // A chunk of `samples` (at the time line's rate) that arrived at `at`. `capturedAt`, when the
  // server says it, is when its last sample was captured; else its arrival stands in.
  struct Chunk {
    Moment at;
    std::size_t samples = 0;
    std::optional<Micros> capturedAt;
  };

  // What to do with the audio held so far plus the chunk being placed (for tick(): the held
  // audio alone): keep holding it; or emit `silence` samples, then the audio from its sample
  // `skip` on (all of it dropped when skip is its length).
  struct Placement {
    bool hold = false;
    std::uint64_t silence = 0;
    std::size_t skip = 0;
    bool operator==(const Placement&) const = default;
  };

  Timeline() : Timeline(Settings{}) {}
  explicit Timeline(Settings settings);

  // The one instant every source starts from. Audio before it is dropped.
  void start(Micros now);
  bool started() const { return started_; }

  // A new record stream (a switch, a retry, a restart): its first audio is placed afresh, its
  // clock measured afresh. Audio still held from the last one is the caller's to drop.
  void newStream();

  Placement place(const Chunk& chunk);

  // At every tick. `streaming`: a live stream may still deliver. Releases held audio whose time
  // is up, and gives the silence due where no audio can come.
  Placement tick(Moment now, bool streaming);

  // The device's rate as the resampler should take it, relative to its nominal rate.
  double rateScale() const { return phase_ == Phase::running ? drift_.scale() : 1.0; }
  // Audio is held, or silence is due at every tick: ticks should come often.
  bool wantsBusyTicks() const { return phase_ != Phase::running; }
  // Samples placed so far (silence and audio).
  std::uint64_t placed() const { return placed_; }
  // Samples due at `now` since the start.
  std::uint64_t dueAt(Micros now) const;
  // Audio samples held, waiting for their placement.
  std::size_t held() const { return held_; }
  const DriftFollower& drift() const { return drift_; }

 private:
  enum class Phase {
    awaiting,  // no audio of the stream yet: silence at every tick
    holding,   // its first audio is held while its place is decided
    running,   // placed sample after sample
  };

  std::int64_t samplesIn(Micros span) const;
  // Where the held audio starts so that none of its chunks ends after its moment.
  Placement release();

  const Settings settings_;
  bool started_ = false;
  Micros start_ = 0;
  std::uint64_t placed_ = 0;
  Phase phase_ = Phase::awaiting;
  // Holding: audio held, and the earliest position its first sample may take.
  std::size_t held_ = 0;
  std::int64_t earliestStart_ = 0;
  Micros holdUntil_ = 0;
  Micros lastAudio_ = 0;  // awake time of the running stream's last chunk
  DriftFollower drift_;
};

}  // namespace quillmere::policy
