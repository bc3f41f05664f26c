#include "dsp/echo_canceller.h"

// The library's headers leave a parameter unused; they are not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "util/error.h"

namespace quillmere {
namespace {

constexpr const char* errorDomain = "EchoCanceller";
constexpr int sampleRate = int(EchoCanceller::sampleRate);
constexpr int samplesPerMs = sampleRate / 1000;
constexpr std::size_t frame = EchoCanceller::frameSamples;
constexpr std::size_t latency = EchoCanceller::latencySamples;

// Held back by holdFor(), an echo comes this long after the far end the library is given: past
// the start of its reach by more than the delay estimate's error, and early enough that the
// reach holds the room's tail.
constexpr int echoLeadMs = 40;

// The library is spared once every far-end sample it can still reach back to has been quiet:
// its reach and a frame. A pause shorter than what it goes through again when taken up (up to
// `preroll`) then costs what running on would have, and a longer one saves the rest.
constexpr std::uint64_t reachBack =
    std::uint64_t(EchoCanceller::reachesToMs) * samplesPerMs + frame;

// Taken up again, the library first goes through the last frames it missed, their output
// unused, up to 300 ms of them: what it buffers and overlaps from one block to the next, and its
// measures of the near end, come from the near end's recent past and not from before it was
// passed by. (Before it ever ran, it would otherwise set those measures from the echo of the far
// end's first sound.)
constexpr std::size_t preroll = 30;

// The far end's recent past, in whole frames: the longest hold and a block more, the frames gone
// through again, and the frame being read.
constexpr std::size_t historySamples =
    (std::size_t(EchoCanceller::longestHoldMs) * samplesPerMs / frame + 1 + preroll + 1) * frame;

void require(bool ok, const std::string& what) {
  if (!ok)
    throw Error(errorDomain, 1, "Could not set up the echo canceller: " + what);
}

void check(int code, const std::string& what) {
  require(code == webrtc::AudioProcessing::kNoError,
          what + " failed (error " + std::to_string(code) + ")");
}

void describeFrame(webrtc::AudioFrame& audio) {
  audio.sample_rate_hz_ = sampleRate;
  audio.num_channels_ = 1;
  audio.samples_per_channel_ = frame;
}

webrtc::EchoCancellation::SuppressionLevel levelOf(EchoCanceller::Suppression suppression) {
  switch (suppression) {
    case EchoCanceller::Suppression::low:
      return webrtc::EchoCancellation::kLowSuppression;
    case EchoCanceller::Suppression::moderate:
      break;
    case EchoCanceller::Suppression::high:
      return webrtc::EchoCancellation::kHighSuppression;
  }
  return webrtc::EchoCancellation::kModerateSuppression;
}

}  // namespace

struct EchoCanceller::State {
  Settings settings;
  std::unique_ptr<webrtc::AudioProcessing> apm;
  // The library's frames hold up to 60 ms of stereo; made once, refilled for every frame.
  webrtc::AudioFrame far;
  webrtc::AudioFrame near;
  std::array<std::int16_t, historySamples> history{};
  std::size_t written = 0;       // where the next far-end frame goes in `history`
  std::size_t heldBack = 0;      // how far behind the newest far-end frame the library's one ends
  std::uint64_t farSamples = 0;  // far-end samples so far
  std::uint64_t soundUntil = 0;  // one past the newest far-end sample with sound in it
  // The near end's last samples, what comes out first when the library is passed by; and its
  // last frames.
  std::array<std::int16_t, latency> tail{};
  std::array<std::int16_t, preroll * frame> recent{};
  std::size_t recentAt = 0;     // where the next near-end frame goes in `recent`
  bool spared = true;           // the last frame passed the library by
  std::uint64_t sparedRun = 0;  // frames passed by since it last had one
  std::uint64_t cancelled = 0;
  std::uint64_t sparedFrames = 0;
};

namespace {

// Gives the library the far-end frame that ended `heldBack` samples and `framesBack` frames ago,
// perhaps across the history's wrap.
void feedFarEnd(EchoCanceller::State& s, std::size_t framesBack) {
  const std::size_t back = s.heldBack + framesBack * frame;
  const std::size_t from = (s.written + 2 * historySamples - frame - back) % historySamples;
  const std::size_t first = std::min(frame, historySamples - from);
  std::copy_n(s.history.begin() + std::ptrdiff_t(from), first, s.far.data_);
  std::copy_n(s.history.begin(), frame - first, s.far.data_ + first);
  // A frame the library refuses only leaves a gap in its reference; there is nothing to undo.
  s.apm->ProcessReverseStream(&s.far);
}

}  // namespace

EchoCanceller::EchoCanceller(int holdMs) : EchoCanceller(holdMs, Settings{}) {}

EchoCanceller::EchoCanceller(int holdMs, Settings settings, std::size_t moreSamples)
    : state_(std::make_unique<State>()) {
  state_->settings = settings;
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(
      new webrtc::ExtendedFilter(settings.filter == Filter::extended));
  // The far end comes held back where the filter reaches its echo. The library's own delay
  // search would move it again, on its own, after 15 s: the filter would lose the echo for as
  // long as its search took to follow the next hold.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(settings.delayAgnostic));
  // On unless told otherwise; it would steer the level only with gain control, which stays off.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  state_->apm.reset(webrtc::AudioProcessing::Create(config));
  webrtc::AudioProcessing* apm = state_->apm.get();
  require(apm != nullptr, "the library could not create its processing module");

  const webrtc::StreamConfig mono(sampleRate, 1);
  check(apm->Initialize(webrtc::ProcessingConfig{{mono, mono, mono, mono}}),
        "initialising it for 16 kHz mono");
  check(apm->high_pass_filter()->Enable(false), "turning its high-pass filter off");
  webrtc::EchoCancellation* aec = apm->echo_cancellation();
  // Both ends come from one clock.
  check(aec->enable_drift_compensation(false), "turning drift compensation off");
  check(aec->set_suppression_level(levelOf(settings.suppression)), "setting the suppression level");
  check(aec->Enable(true), "enabling echo cancellation");
  check(apm->gain_control()->Enable(false), "turning gain control off");
  check(apm->noise_suppression()->Enable(false), "turning noise suppression off");
  require(aec->is_enabled() && !apm->high_pass_filter()->is_enabled() &&
              !apm->echo_control_mobile()->is_enabled() && !apm->gain_control()->is_enabled() &&
              !apm->noise_suppression()->is_enabled(),
          "the library did not take its settings");

  describeFrame(state_->far);
  describeFrame(state_->near);
  state_->heldBack = std::size_t(std::clamp(holdMs, 0, longestHoldMs) * samplesPerMs) +
                     std::min(moreSamples, blockSamples - 1);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::process(std::span<const std::int16_t, frameSamples> far,
                            std::span<const std::int16_t, frameSamples> near,
                            std::span<std::int16_t, frameSamples> out) {
  State& s = *state_;
  std::copy(far.begin(), far.end(), s.history.begin() + std::ptrdiff_t(s.written));
  s.written = (s.written + frame) % historySamples;
  for (std::size_t i = frame; i-- > 0;) {
    if (std::abs(int(far[i])) >= soundFrom) {
      s.soundUntil = s.farSamples + i + 1;
      break;
    }
  }
  s.farSamples += frame;
  std::copy(near.begin(), near.end(), s.near.data_);
  const std::uint64_t libraryUntil =
      s.farSamples - std::min<std::uint64_t>(s.heldBack, s.farSamples);
  const bool silent = s.soundUntil == 0 || s.soundUntil + reachBack <= libraryUntil;
  // A canceller started beside another has no far end from before it began: the library is not
  // fed silence in its place while the echo of it is in the near end, or it learns that echo
  // as the near end's own sound.
  const bool farKnown = libraryUntil >= frame;
  bool cleaned = false;
  if (farKnown && !(s.settings.skipSilence && silent)) {
    // Taken up again: the frames just before this one go through first, their output unused,
    // so that what the library buffers and overlaps from one block to the next is the near end's
    // recent past and not what it held when it was passed by.
    if (s.spared) {
      const std::size_t frames =
          std::min<std::uint64_t>({preroll, s.sparedRun, libraryUntil / frame - 1});
      for (std::size_t back = frames; back > 0; --back) {
        feedFarEnd(s, back);
        const std::size_t from = (s.recentAt + s.recent.size() - back * frame) % s.recent.size();
        std::copy_n(s.recent.begin() + std::ptrdiff_t(from), frame, s.near.data_);
        s.apm->set_stream_delay_ms(0);
        s.apm->ProcessStream(&s.near);
        ++s.cancelled;
        --s.sparedFrames;
      }
      std::copy(near.begin(), near.end(), s.near.data_);
    }
    feedFarEnd(s, 0);
    // The far end is already held back where the filter reaches its echo.
    s.apm->set_stream_delay_ms(0);
    cleaned = s.apm->ProcessStream(&s.near) == webrtc::AudioProcessing::kNoError;
    ++s.cancelled;
  } else {
    ++s.sparedFrames;
  }
  s.sparedRun = cleaned ? 0 : s.sparedRun + 1;
  s.spared = !cleaned;
  // The near end's last frames, for the next time the library is taken up again; and its last
  // samples, for the next frame that passes it by. Kept before `out`, which may be `near`, is
  // written.
  std::copy(near.begin(), near.end(), s.recent.begin() + std::ptrdiff_t(s.recentAt));
  s.recentAt = (s.recentAt + frame) % s.recent.size();
  std::array<std::int16_t, latency> tail;
  std::copy(s.tail.begin(), s.tail.end(), tail.begin());
  std::copy(near.end() - latency, near.end(), s.tail.begin());
  if (cleaned) {
    std::copy_n(s.near.data_, frame, out.begin());
  } else {
    // Passed by: the near end, as late as the library would have given it.
    std::copy_backward(near.begin(), near.end() - latency, out.end());
    std::copy(tail.begin(), tail.end(), out.begin());
  }
}

int EchoCanceller::holdFor(int echoDelayMs) {
  return std::max(std::clamp(echoDelayMs, 0, longestHoldMs) - echoLeadMs, 0);
}

int EchoCanceller::heldBackMs() const {
  return int(state_->heldBack / samplesPerMs);
}

std::size_t EchoCanceller::heldBackSamples() const {
  return state_->heldBack;
}

std::uint64_t EchoCanceller::framesCancelled() const {
  return state_->cancelled;
}

std::uint64_t EchoCanceller::framesSpared() const {
  return state_->sparedFrames;
}

}  // namespace quillmere
