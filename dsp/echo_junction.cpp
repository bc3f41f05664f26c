#include "dsp/echo_junction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace quillmere {

namespace {

constexpr std::size_t rate = EchoJunction::rate;
constexpr double samplesPerMs = double(rate) / 1000;
// The microphone waits for system audio of the same moment as long as the output's chunks came
// behind it lately (the most over this window of far-end samples and the one before), a frame
// more: at least a chunk of the usual size (1024 frames at 48 kHz, 21.3 ms) and a frame, and
// never longer than half a second (an output's largest blocks, 200 ms, and what a power-saving
// sink may hold back).
constexpr std::size_t waitWindow = rate;
constexpr std::size_t shortestWait = 512;
constexpr std::size_t longestWaitEver = rate / 2;
// How much system audio is kept ahead of a microphone that lags.
constexpr std::size_t longestLead = 2 * rate;

// The holds side by side until the echo's path is found, 110 ms apart: their reaches overlap, from
// 12 to 470 ms, so one of them has the echo in reach from the start, and then one canceller held
// back for the path takes over (more side by side would keep more of a room's tail in reach for
// the first second or two, at a canceller's work each).
const std::vector<int> sideBySideHoldsMs = {0, 110, 220, 330};

// The echo's strongest path is best this far into one of the library's blocks (in samples behind
// the far end it is given). A path that drifts (heard through another clock) across a block's
// edge while the library learns the room takes it seconds longer to learn: in a recorded room
// its first seconds took 20 to 25 dB of the echo out where they took out over 45.
constexpr double bestInBlock = 16;
// Within this of it, a canceller is left as it is.
constexpr double closeEnough = 10;
// A canceller placed anew goes through the last four seconds, and only one that has worked on no
// more frames than that is placed anew: it then learns from what the one before learned from.
constexpr std::size_t warmFrames = 400;

double energyOf(std::span<const std::int16_t> samples) {
  double sum = 0;
  for (const std::int16_t s : samples)
    sum += double(s) * s;
  return sum;
}

}  // namespace

EchoJunction::EchoJunction(EchoCanceller::Settings settings, bool startSideBySide, bool followPath)
    : settings_(settings),
      choice_(startSideBySide ? sideBySideHoldsMs : std::vector<int>{0}),
      followPath_(followPath),
      latencyLeft_(EchoCanceller::latencySamples) {
  for (const int hold : startSideBySide ? sideBySideHoldsMs : std::vector<int>{0})
    cancellers_.push_back(std::make_unique<EchoCanceller>(hold, settings));
  // One more at most, tried beside the one kept.
  outputs_.resize(std::max<std::size_t>(cancellers_.size(), 2));
  outputEnergies_.resize(outputs_.size());
  const std::size_t room = rate / 5;  // the largest chunk a route hands over at once
  far_.reserve(longestLead + room);
  near_.reserve(longestWaitEver + room);
  cleaned_.reserve(longestWaitEver + room);
  pastReference_.resize(warmFrames * frame);
  pastNear_.resize(warmFrames * frame);
}

EchoJunction::~EchoJunction() = default;

std::span<const std::int16_t> EchoJunction::farEnd(std::span<const std::int16_t> samples) {
  // How far this chunk's first sample came behind the microphone, or its own length: how long
  // the microphone waits for the output's audio as it comes now.
  if (farStreaming_) {
    const std::uint64_t nearHas = nearStart_ + near_.size();
    const std::uint64_t behind = nearHas > farEnd_ ? nearHas - farEnd_ : 0;
    const auto wait = std::max<std::uint64_t>(behind, samples.size());
    farBehind_ = std::max(farBehind_, std::size_t(std::min<std::uint64_t>(wait, longestWaitEver)));
    if (farEnd_ + samples.size() >= farWindowEnd_) {
      farBehindBefore_ = farBehind_;
      farBehind_ = 0;
      farWindowEnd_ = farEnd_ + samples.size() + waitWindow;
    }
  }
  far_.insert(far_.end(), samples.begin(), samples.end());
  farEnd_ += samples.size();
  // What the microphone is past, or lags too far behind to ever use, goes.
  const std::uint64_t keepFrom =
      std::max(nearStart_, farEnd_ - std::min<std::uint64_t>(farEnd_, longestLead));
  if (keepFrom > farStart_) {
    const auto drop = std::min<std::uint64_t>(keepFrom - farStart_, far_.size());
    far_.erase(far_.begin(), far_.begin() + std::ptrdiff_t(drop));
    farStart_ += drop;
  }
  return process();
}

std::span<const std::int16_t> EchoJunction::nearEnd(std::span<const std::int16_t> samples) {
  near_.insert(near_.end(), samples.begin(), samples.end());
  return process();
}

std::span<const std::int16_t> EchoJunction::farStreaming(bool streaming) {
  if (streaming == farStreaming_)
    return {};
  farStreaming_ = streaming;
  // Back: how its blocks come is learnt anew.
  farBehind_ = farBehindBefore_ = 0;
  farWindowEnd_ = 0;
  return process();
}

std::size_t EchoJunction::longestWait() const {
  if (!farStreaming_)
    return 0;
  return std::clamp(std::max(farBehind_, farBehindBefore_) + frame, shortestWait, longestWaitEver);
}

void EchoJunction::keepOnly(std::span<const std::size_t> indices) {
  std::vector<std::unique_ptr<EchoCanceller>> kept;
  for (std::size_t i = 0; i < cancellers_.size(); ++i) {
    if (std::find(indices.begin(), indices.end(), i) != indices.end()) {
      kept.push_back(std::move(cancellers_[i]));
    } else {
      retiredCancelled_ += cancellers_[i]->framesCancelled();
      retiredSpared_ += cancellers_[i]->framesSpared();
    }
  }
  cancellers_ = std::move(kept);
}

void EchoJunction::placeForPath() {
  const auto delay = delay_.milliseconds();
  if (!delay)
    return;
  // Every canceller there has learnt only from what the past still holds.
  for (const auto& canceller : cancellers_) {
    if (canceller->framesCancelled() > warmFrames)
      return;
  }
  const int hold = EchoCanceller::holdFor(*delay);
  const double behind = *path_.anchor() - double(hold) * samplesPerMs;
  if (behind < EchoCanceller::reachesFromMs * samplesPerMs ||
      behind > EchoCanceller::reachesToMs * samplesPerMs)
    return;  // the path is not where the estimate puts it: the choice goes on as it is
  const auto block = double(EchoCanceller::blockSamples);
  // How much further back the far end goes, so the path falls where it is best in a block.
  const double more = std::fmod(std::fmod(behind, block) - bestInBlock + 2 * block, block);
  const auto moreSamples =
      more <= closeEnough || more >= block - closeEnough ? 0 : std::size_t(std::lround(more));
  const auto heldBack = double(hold) * samplesPerMs + double(moreSamples);
  // One alone that already holds the far end back so is left as it is.
  if (cancellers_.size() == 1 && settled_ &&
      std::abs(double(cancellers_.front()->heldBackSamples()) - heldBack) <= closeEnough)
    return;
  auto placed = std::make_unique<EchoCanceller>(hold, settings_, moreSamples);
  std::array<std::int16_t, frame> unused;
  const std::uint64_t frames = std::min<std::uint64_t>(framesSeen_, warmFrames);
  for (std::uint64_t k = framesSeen_ - frames; k < framesSeen_; ++k) {
    const auto at = std::ptrdiff_t((k % warmFrames) * frame);
    placed->process(std::span(pastReference_).subspan(at).first<frame>(),
                    std::span(pastNear_).subspan(at).first<frame>(), unused);
  }
  keepOnly({});
  cancellers_.push_back(std::move(placed));
  choice_.placed(hold);
  settled_ = true;
}

void EchoJunction::follow(const CancellerChoice::Decision& decision) {
  if (decision.keepOnly) {
    keepOnly(std::array{*decision.keepOnly});
    settled_ = true;
  }
  if (decision.keepTwo)
    keepOnly(*decision.keepTwo);
  if (decision.tryHoldMs) {
    cancellers_.push_back(std::make_unique<EchoCanceller>(*decision.tryHoldMs, settings_));
    settled_ = false;
  }
}

std::span<const std::int16_t> EchoJunction::process() {
  cleaned_.clear();
  std::size_t used = 0;  // near-end samples cleaned in this call
  std::array<std::int16_t, frame> farFrame;
  const std::size_t wait = longestWait();
  while (near_.size() - used >= frame) {
    const std::uint64_t from = nearStart_ + used;
    if (farEnd_ < from + frame && near_.size() - used < wait)
      break;  // system audio has not reached this moment yet
    // The far end of the same moment; silence where there is none (it never came).
    bool sound = false;
    for (std::size_t i = 0; i < frame; ++i) {
      const std::uint64_t at = from + i;
      farFrame[i] = at >= farStart_ && at < farEnd_ ? far_[std::size_t(at - farStart_)] : 0;
      sound = sound || std::abs(int(farFrame[i])) >= EchoCanceller::soundFrom;
    }
    const auto nearFrame = std::span(near_).subspan(used).first<frame>();
    std::copy(nearFrame.begin(), nearFrame.end(), heard_.begin());
    highPass_.apply(nearFrame);
    const auto reference = path_.reference(farFrame);
    delay_.add(reference, nearFrame);
    if (!placed_) {
      const auto pastAt = std::ptrdiff_t((framesSeen_ % warmFrames) * frame);
      std::copy(reference.begin(), reference.end(), pastReference_.begin() + pastAt);
      std::copy(nearFrame.begin(), nearFrame.end(), pastNear_.begin() + pastAt);
      ++framesSeen_;
    }
    for (std::size_t i = 0; i < cancellers_.size(); ++i) {
      cancellers_[i]->process(reference, nearFrame, outputs_[i]);
      outputEnergies_[i] = energyOf(outputs_[i]);
    }
    if (followPath_)
      path_.observe(nearFrame, delay_.milliseconds());
    const auto decision =
        choice_.next({.delayMs = delay_.milliseconds(),
                      .farSound = sound,
                      .outputEnergies = std::span(outputEnergies_).first(cancellers_.size())});
    auto& cleanedFrame = outputs_[decision.keepOnly.value_or(decision.speaking)];
    // Passed by: the microphone as it came, as late as a canceller gives it.
    constexpr std::size_t late = EchoCanceller::latencySamples;
    if (decision.passThrough) {
      std::copy(heardTail_.begin(), heardTail_.end(), cleanedFrame.begin());
      std::copy(heard_.begin(), heard_.end() - late, cleanedFrame.begin() + late);
    }
    std::copy(heard_.end() - late, heard_.end(), heardTail_.begin());
    const std::size_t skip = std::min(latencyLeft_, frame);
    latencyLeft_ -= skip;
    cleaned_.insert(cleaned_.end(), cleanedFrame.begin() + std::ptrdiff_t(skip),
                    cleanedFrame.end());
    follow(decision);
    if (!placed_ && path_.anchor()) {
      placed_ = true;
      placeForPath();
    }
    used += frame;
  }
  if (used == 0)
    return {};
  near_.erase(near_.begin(), near_.begin() + std::ptrdiff_t(used));
  nearStart_ += used;
  if (nearStart_ > farStart_) {
    const auto drop = std::min<std::uint64_t>(nearStart_ - farStart_, far_.size());
    far_.erase(far_.begin(), far_.begin() + std::ptrdiff_t(drop));
    farStart_ += drop;
  }
  return cleaned_;
}

std::optional<int> EchoJunction::echoDelayMs() const {
  const auto delay = delay_.milliseconds();
  if (!delay)
    return std::nullopt;
  // The estimate is taken behind the far end the path follower hands on, which comes that much
  // after system audio's.
  return *delay + int(EchoPathFollower::latencySamples / std::size_t(samplesPerMs));
}

std::optional<int> EchoJunction::settledHoldMs() const {
  if (!settled_)
    return std::nullopt;
  return cancellers_.front()->heldBackMs();
}

std::uint64_t EchoJunction::framesCancelled() const {
  std::uint64_t sum = retiredCancelled_;
  for (const auto& canceller : cancellers_)
    sum += canceller->framesCancelled();
  return sum;
}

std::uint64_t EchoJunction::framesSpared() const {
  std::uint64_t sum = retiredSpared_;
  for (const auto& canceller : cancellers_)
    sum += canceller->framesSpared();
  return sum;
}

}  // namespace quillmere
