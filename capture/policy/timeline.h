#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/policy/clock_follower.h"
#include "capture/policy/time.h"

namespace quillmere::policy {

// Where one source's audio goes on the time line that every source shares: sample n is the
// moment n / rate after the one start, to within a chunk, for as long as capture runs. The frames
// carry no time stamps, so the sample index is the clock a reader lines sources up by.
//
// The device's own samples are the evidence, placed by the server's own clock: each chunk comes
// with the moment its last sample was captured, as the server says it. A stream's first chunk is
// placed at once by that moment: silence before it when it came late, its oldest samples dropped
// when they are from before (the start, or what the source already gave). From then on every
// sample follows the one before it, however late it arrives. The capture times tell the rest
// (ClockFollower): a device's drift, which the resampler follows; samples the server lost, filled
// with silence of their length where they were; and a clock set anew. A stream moved to another
// device or driver is a new clock: placed once more (silence for the time the move took), never
// steered for the move. Silence stands in where nothing can come: before a stream's first audio,
// while no stream exists, and once a live stream has delivered nothing for seconds of the loop's
// awake time (so a process that was held still keeps what the server kept). That silence stays
// as far behind real time as the stream's own audio came, so audio that follows it is never cut.
//
// Arrival times decide nothing. A chunk that comes without a capture time (a server that does not
// say) is held for a moment with the ones after it and placed by the earliest of their arrivals.
//
// Pure: the caller tells it the time and carries out what it says.
class Timeline {
 public:
  struct Settings {
    std::uint32_t rate = 16000;
    // How long a stream's first audio is held when no capture time comes with it: long enough to
    // see a few chunks, so a first chunk that came late does not set the stream's place.
    Micros holdFor = 100'000;
    // Awake time a live stream may deliver nothing before silence stands in for it.
    Micros stallAfter = 2'000'000;
    // Silence where no audio can come stays this far behind real time: a stream's first audio
    // may have been captured that long before it came (a burst, a server that holds it), and a
    // sample of it must never fall on silence that went out. After a stream that ran, as far as
    // its audio came late, and a margin.
    Micros fillLag = 250'000;
    Micros fillMargin = 25'000;
    ClockFollower::Settings clock{};
  };

  // A chunk of `samples` (at the time line's rate) that arrived at `at`. `capturedAt`, when the
  // server says it, is when its last sample was captured. `newClock`: the server's clock for the
  // stream was set anew before it (the stream moved to another device or driver).
  struct Chunk {
    Moment at;
    std::size_t samples = 0;
    std::optional<Micros> capturedAt;
    bool newClock = false;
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

  // A new record stream (a switch, a retry, a restart, a new format): its first audio is placed
  // afresh, its clock measured afresh. What to do with the audio held from the last one: a
  // stream that ran hands it on (its jump taken as it stands); one not yet placed drops it.
  Placement newStream();

  Placement place(const Chunk& chunk);

  // At every tick. `streaming`: a live stream may still deliver. Releases held audio whose time
  // is up, and gives the silence due where no audio can come.
  Placement tick(Moment now, bool streaming);

  // The device's rate as the resampler should take it, relative to its nominal rate.
  double rateScale() const { return phase_ == Phase::running ? clock_.scale() : 1.0; }
  // Audio is held, or silence is due at every tick: ticks should come often.
  bool wantsBusyTicks() const { return phase_ != Phase::running; }
  // The live stream has given nothing for longer than any stall of its own (silence stands in
  // for it), until its next audio or a new stream.
  bool stalled() const { return stalled_; }
  // Samples placed so far (silence and audio).
  std::uint64_t placed() const { return placed_; }
  // Samples due at `now` since the start.
  std::uint64_t dueAt(Micros now) const;
  // Audio samples held, waiting for their placement.
  std::size_t held() const { return held_; }
  // How far behind real time silence is filled now.
  Micros fillLag() const { return fillLag_; }
  const ClockFollower& clock() const { return clock_; }

 private:
  enum class Phase {
    awaiting,  // no audio of the stream yet: silence at every tick
    holding,   // its first audio, without capture times, is held while its place is decided
    running,   // placed sample after sample
  };

  std::int64_t samplesIn(Micros span) const;
  double lateness(Micros capturedAt) const;
  // Where the held first audio starts so that none of its chunks ends after its moment.
  Placement release();
  // The audio held while a jump was confirmed, after `silence`.
  Placement flush(std::uint64_t silence);
  void noteDelay(const Chunk& chunk);

  const Settings settings_;
  bool started_ = false;
  Micros start_ = 0;
  std::uint64_t placed_ = 0;
  Phase phase_ = Phase::awaiting;
  std::size_t held_ = 0;
  // Holding: the earliest position the held audio's first sample may take.
  std::int64_t earliestStart_ = 0;
  Micros holdUntil_ = 0;
  Micros lastAudio_ = 0;  // awake time of the running stream's last chunk
  Micros delay_ = 0;      // the latest the running stream's audio came after its capture
  Micros fillLag_;        // how far behind real time silence is filled
  bool stalled_ = false;
  ClockFollower clock_;
};

}  // namespace quillmere::policy
