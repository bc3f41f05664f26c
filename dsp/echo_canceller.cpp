#include "dsp/echo_canceller.h"

// The library's headers leave a parameter unused; they are not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <string>

#include "util/error.h"

namespace quillmere {
namespace {

constexpr const char* errorDomain = "EchoCanceller";
constexpr int sampleRate = 16000;
constexpr int samplesPerMs = sampleRate / 1000;

// Told a delay of 0, the library lines the far end up 12 ms ahead of the near end and models the
// 128 ms after that. Holding the far end back until its echo comes this much after it puts the
// echo early in that window: room behind it for the room's tail, and for a known delay that is
// up to 25 ms too long or 90 ms too short.
constexpr int echoLeadMs = 40;

// The far end's recent past, in whole frames: the longest hold plus the frame being read.
constexpr std::size_t historySamples =
    (std::size_t(EchoCanceller::maxKnownDelayMs) * samplesPerMs / EchoCanceller::frameSamples + 1) *
    EchoCanceller::frameSamples;

void require(bool ok, const std::string& what) {
  if (!ok)
    throw Error(errorDomain, 1, "Could not set up the echo canceller: " + what);
}

void check(int code, const std::string& what) {
  require(code == webrtc::AudioProcessing::kNoError,
          what + " failed (error " + std::to_string(code) + ")");
}

void describeFrame(webrtc::AudioFrame& frame) {
  frame.sample_rate_hz_ = sampleRate;
  frame.num_channels_ = 1;
  frame.samples_per_channel_ = EchoCanceller::frameSamples;
}

}  // namespace

struct EchoCanceller::State {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  // The library's frames hold up to 60 ms of stereo; made once, refilled for every frame.
  webrtc::AudioFrame far;
  webrtc::AudioFrame near;
  std::array<std::int16_t, historySamples> history{};
  std::size_t written = 0;   // where the next far-end frame goes in `history`
  std::size_t heldBack = 0;  // how far behind the newest far-end frame the library's one ends
};

EchoCanceller::EchoCanceller(int knownDelayMs, NoiseSuppression noise)
    : state_(std::make_unique<State>()) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  // On unless told otherwise; it would steer the level only with gain control, which stays off.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  state_->apm.reset(webrtc::AudioProcessing::Create(config));
  webrtc::AudioProcessing* apm = state_->apm.get();
  require(apm != nullptr, "the library could not create its processing module");

  const webrtc::StreamConfig mono(sampleRate, 1);
  check(apm->Initialize(webrtc::ProcessingConfig{{mono, mono, mono, mono}}),
        "initialising it for 16 kHz mono");
  check(apm->high_pass_filter()->Enable(true), "enabling the high-pass filter");
  webrtc::EchoCancellation* aec = apm->echo_cancellation();
  // Both ends come from one clock.
  check(aec->enable_drift_compensation(false), "turning drift compensation off");
  // Moderate, the library's own default: high takes much more of a voice that talks over the echo.
  check(aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression),
        "setting the suppression level");
  check(aec->Enable(true), "enabling echo cancellation");
  check(apm->gain_control()->Enable(false), "turning gain control off");
  if (noise == NoiseSuppression::on)
    check(apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh),
          "setting the noise suppression level");
  check(apm->noise_suppression()->Enable(noise == NoiseSuppression::on),
        "switching noise suppression");
  require(aec->is_enabled() && apm->high_pass_filter()->is_enabled() &&
              !apm->echo_control_mobile()->is_enabled() && !apm->gain_control()->is_enabled() &&
              apm->noise_suppression()->is_enabled() == (noise == NoiseSuppression::on),
          "the library did not take its settings");

  describeFrame(state_->far);
  describeFrame(state_->near);
  setKnownDelay(knownDelayMs);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::analyzeFarEnd(std::span<const std::int16_t, frameSamples> far) {
  State& s = *state_;
  std::copy(far.begin(), far.end(), s.history.begin() + std::ptrdiff_t(s.written));
  s.written = (s.written + frameSamples) % historySamples;
  // The library gets the frame that ended `heldBack` samples ago, perhaps across the wrap.
  const std::size_t from =
      (s.written + 2 * historySamples - frameSamples - s.heldBack) % historySamples;
  const std::size_t first = std::min(frameSamples, historySamples - from);
  std::copy_n(s.history.begin() + std::ptrdiff_t(from), first, s.far.data_);
  std::copy_n(s.history.begin(), frameSamples - first, s.far.data_ + first);
  // A frame the library refuses only leaves a gap in its reference; there is nothing to undo.
  s.apm->ProcessReverseStream(&s.far);
}

void EchoCanceller::processNearEnd(std::span<std::int16_t, frameSamples> near) {
  State& s = *state_;
  std::copy(near.begin(), near.end(), s.near.data_);
  // The far end is already held back where the library wants it; the delay told to it only
  // places the far end at its first frame, and then delay-agnostic mode keeps track on its own.
  s.apm->set_stream_delay_ms(0);
  if (s.apm->ProcessStream(&s.near) == webrtc::AudioProcessing::kNoError)
    std::copy_n(s.near.data_, frameSamples, near.begin());
}

void EchoCanceller::setKnownDelay(int ms) {
  const int held = std::clamp(ms, 0, maxKnownDelayMs) - echoLeadMs;
  state_->heldBack = std::size_t(std::max(held, 0) * samplesPerMs);
}

}  // namespace quillmere
