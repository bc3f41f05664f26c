/*
 * Carries one source's audio from its record stream to the output's queue. Stream callbacks, ticks
 * and wanted devices become events for the machine in handle(); carryOut() retires or opens
 * streams as its actions say, and the owner is told afterwards. Audio is placed on the time line,
 * padded with silence or trimmed, and passes the optional stage into the backlog, which drain()
 * empties on the output's queue.
 */
#include "capture/pulse/record_route.h"

#include <algorithm>
#include <utility>

namespace quillmere::pulse {

namespace {

// A stalled reader loses nothing for this long; past it the oldest audio goes first.
constexpr std::uint32_t backlogSeconds = 40;
// Enough entries for chunks down to 5 ms.
constexpr std::size_t backlogChunksPerSecond = 200;
// Silence goes out in pieces of a usual chunk, as a live stream would come.
constexpr std::uint32_t silencePiecesPerSecond = 50;

RouteMachine::Settings settingsFor(StreamOutputType type) {
  // Losing system audio ends the run; a microphone that goes is silence until one comes back.
  return {.fatal = type == StreamOutputType::audio};
}

}  // namespace

// The backlog is sized for 40 seconds in both samples and chunks: at an output rate of 48,000 that
// is 1,920,000 samples and 8,000 chunks.
RecordRoute::RecordRoute(Owner& owner, ServerConnection& connection, CaptureStream& stream,
                         StreamOutput& output, StreamOutputType type, SerialQueue& queue,
                         std::uint32_t outRate)
    : owner_(owner),
      connection_(connection),
      captureStream_(stream),
      output_(output),
      type_(type),
      queue_(queue),
      outRate_(outRate),
      deliveryFormat_(AudioFormat(CommonFormat::int16, outRate, 1, true).streamDescription()),
      machine_(settingsFor(type)),
      timeline_(Timeline::Settings{.rate = outRate}),
      backlog_(std::size_t{outRate} * backlogSeconds, backlogChunksPerSecond * backlogSeconds) {}

RecordRoute::~RecordRoute() = default;

void RecordRoute::handle(OnLoop on, const RouteMachine::Event& event) {
  const RouteMachine::Actions actions = machine_.handle(event);
  // If a stream cannot be opened, carryOut() calls handle() again, so the owner hears of that
  // failure before it hears of the event that led to it.
  carryOut(on, actions);
  owner_.onRouteChanged(on, *this, actions);
}

void RecordRoute::want(OnLoop on, Micros now, std::optional<DeviceInfo> device) {
  // Stored before the machine hears of it, because carryOut() opens the stream from wanted_; the
  // machine itself is given just the name.
  wanted_ = std::move(device);
  handle(on, RouteMachine::Wanted{now, wanted_ ? std::optional(wanted_->name) : std::nullopt});
}

void RecordRoute::carryOut(OnLoop on, const RouteMachine::Actions& actions) {
  if (actions.retire)
    connection_.retire(on, std::move(stream_));
  if (!actions.connect)
    return;
  pa_context* context = connection_.context(on);
  std::string why = "Connection terminated";
  // Without a context, or when the wanted device has another name, nothing is opened and the
  // reason set above stands.
  if (context && wanted_ && wanted_->name == *actions.connect) {
    const char* name = type_ == StreamOutputType::audio ? "System audio" : "Microphone";
    stream_ = RecordStream::open(on, context, *wanted_, name, outRate_, *this, why);
  }
  if (stream_) {
    timeline_.newStream();
    return;
  }
  // Refused at once: as if the server had failed it.
  lastFailure_ = why;
  handle(on, RouteMachine::StreamFailed{monotonicMicroseconds()});
}

void RecordRoute::startTimeline(OnLoop, Micros now) {
  timeline_.start(now);
}

void RecordRoute::tick(OnLoop on, Micros now) {
  // The machine goes first, so that expectsAudio() below answers for its state after this tick.
  handle(on, RouteMachine::Tick{now});
  emitSilence(on, timeline_.silenceDue(now, machine_.expectsAudio()));
}

void RecordRoute::onStreamReady(OnLoop on) {
  handle(on, RouteMachine::StreamReady{monotonicMicroseconds()});
}

void RecordRoute::onStreamFailed(OnLoop on, const std::string& reason) {
  // Set before the event, so the owner can already read it when handle() tells it of the change.
  lastFailure_ = reason;
  handle(on, RouteMachine::StreamFailed{monotonicMicroseconds()});
}

void RecordRoute::onStreamBroken(OnLoop on, const Error& error) {
  handle(on, RouteMachine::StreamBroken{monotonicMicroseconds(), error.description()});
}

void RecordRoute::onAudio(OnLoop on, std::span<const std::int16_t> samples, Micros now) {
  handle(on, RouteMachine::Audio{now});
  const Timeline::Placement placement = timeline_.place(now, samples.size());
  if (stream_)
    stream_->setRateScale(on, timeline_.rateScale());
  emitSilence(on, placement.silence);
  // A skip of 100 in a chunk of 1,024 passes on the last 924 samples; a skip of the whole chunk or
  // more passes on nothing.
  if (placement.skip < samples.size())
    emit(on, samples.subspan(placement.skip));
}

void RecordRoute::emitSilence(OnLoop on, std::uint64_t samples) {
  static const std::vector<std::int16_t> silence(192000 / silencePiecesPerSecond, 0);
  // At 48,000 a piece is 960 samples, so 2,000 samples of silence go out as 960, 960 and 80. The
  // shared buffer caps a piece at 3,840.
  const std::size_t piece =
      std::min<std::size_t>(outRate_ / silencePiecesPerSecond, silence.size());
  while (samples > 0) {
    const std::size_t n = std::min<std::uint64_t>(samples, piece);
    emit(on, std::span(silence).first(n));
    samples -= n;
  }
}

void RecordRoute::emit(OnLoop on, std::span<const std::int16_t> samples) {
  if (stage_)
    stage_(on, samples);
  else
    deliver(on, samples);
}

void RecordRoute::deliver(OnLoop, std::span<const std::int16_t> samples) {
  if (samples.empty())
    return;
  backlog_.push(samples);
  scheduleDrain();
}

// The dispatched work holds a plain `this`, so the route must outlive a drain it has scheduled,
// even after detach().
void RecordRoute::scheduleDrain() {
  // One pending drain at a time: it takes whatever has come by the time it runs.
  if (!drainScheduled_.exchange(true))
    queue_.dispatch([this] { drain(); });
}

void RecordRoute::drain() {
  // Cleared before the first pop: a chunk pushed after the last pop then schedules another drain
  // instead of waiting for later audio to do so.
  drainScheduled_ = false;
  // Looked at before each chunk, so detaching ends the drain between two buffers; a call to the
  // output already under way still finishes.
  while (!detached_ && backlog_.pop(taken_)) {
    const SampleBuffer buffer =
        SampleBuffer::borrowing(deliveryFormat_, std::as_bytes(std::span(taken_)));
    output_.didOutputSampleBuffer(captureStream_, buffer, type_);
  }
}

}  // namespace quillmere::pulse
