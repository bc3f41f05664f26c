#include "platform/pulse/record_route.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace quillmere::pulse {

namespace {

// What the server hands over at once, and so the pace of delivery: about 20 ms. Asked together
// with "adjust latency", it is also the latency the monitored output is asked for, and a helper
// that runs for hours must not make the whole system's output wake more often than that.
constexpr pa_usec_t chunkUsec = 20'000;

// The chunk in bytes: the power of two of frames at or above 20 ms (1024 at 48 kHz, 21.3 ms).
// PipeWire runs its whole graph at a quantum of a power of two no longer than what its clients
// ask for: 960 frames would halve it to 512 for every application.
std::uint32_t chunkBytes(const pa_sample_spec& format) {
  const auto frames = std::uint32_t(pa_usec_to_bytes(chunkUsec, &format) / pa_frame_size(&format));
  return std::bit_ceil(std::max(frames, 1u)) * std::uint32_t(pa_frame_size(&format));
}
// A stalled reader loses nothing for this long; past it the oldest audio goes first.
constexpr std::uint32_t backlogSeconds = 40;
// Enough entries for chunks down to 5 ms.
constexpr std::size_t backlogChunksPerSecond = 200;
// How late after the stream got ready its first chunk may come before the wait counts as
// audio the device never delivered.
constexpr std::int64_t lateFirstChunkUsec = 250'000;

std::uint64_t samplesIn(std::int64_t usec, std::uint32_t rate) {
  return usec <= 0 ? 0 : std::uint64_t(usec) * rate / 1'000'000;
}

}  // namespace

RecordRoute::RecordRoute(Owner& owner, CaptureStream& stream, StreamOutput& output,
                         StreamOutputType type, SerialQueue& queue, std::uint32_t outRate,
                         std::uint32_t outChannels)
    : owner_(owner),
      captureStream_(stream),
      output_(output),
      type_(type),
      queue_(queue),
      outRate_(outRate),
      outChannels_(outChannels),
      deliveryFormat_(
          AudioFormat(CommonFormat::int16, outRate, outChannels, true).streamDescription()),
      backlog_(std::size_t{outRate} * outChannels * backlogSeconds,
               backlogChunksPerSecond * backlogSeconds) {}

RecordRoute::~RecordRoute() = default;

pa_stream_state_t RecordRoute::streamState() const {
  return stream_ ? pa_stream_get_state(stream_) : PA_STREAM_UNCONNECTED;
}

std::optional<Error> RecordRoute::connect(ServerConnection& connection, const DeviceInfo& device) {
  disconnect(connection);
  pa_context* context = connection.context();
  if (!context)
    return Error(errorDomain, 6,
                 "Could not record from \"" + device.name + "\": " + connection.lastError());
  pa_sample_spec streamFormat = device.sampleFormat;
  streamFormat.format = PA_SAMPLE_FLOAT32NE;
  const char* name = type_ == StreamOutputType::audio ? "System audio" : "Microphone";
  stream_ = pa_stream_new(context, name, &streamFormat, &device.channelMap);
  if (!stream_) {
    return Error(errorDomain, 6, "Could not create the record stream: " + connection.lastError());
  }
  deviceName_ = device.name;
  resampler_.reset();
  firstChunk_ = true;
  lastAudioAt_ = monotonicMicroseconds();
  pa_stream_set_state_callback(
      stream_,
      [](pa_stream*, void* userdata) {
        auto* route = static_cast<RecordRoute*>(userdata);
        if (route->streamState() == PA_STREAM_READY && !route->resampler_)
          route->onReady();
        route->owner_.onRouteStateChanged(*route);
      },
      this);
  pa_stream_set_read_callback(
      stream_,
      [](pa_stream*, std::size_t, void* userdata) {
        static_cast<RecordRoute*>(userdata)->onRead();
      },
      this);

  pa_buffer_attr attr;
  attr.maxlength = std::uint32_t(-1);
  attr.fragsize = chunkBytes(streamFormat);
  attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
  // The device's own rate and channels, so the server converts nothing; never moved elsewhere,
  // so a vanished output never turns into another source: the route picks the next one itself.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                       PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS);
  if (pa_stream_connect_record(stream_, device.name.c_str(), &attr, flags) < 0) {
    const std::string why = connection.lastError();
    disconnect(connection);
    return Error(errorDomain, 7, "Could not record from \"" + device.name + "\": " + why);
  }
  return std::nullopt;
}

void RecordRoute::disconnect(ServerConnection& connection) {
  if (!stream_)
    return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
    pa_stream_disconnect(stream_);
  connection.release(stream_);
  stream_ = nullptr;
  resampler_.reset();
}

void RecordRoute::onReady() {
  // The stream's own format, which the server may have chosen differently from the device
  // list's.
  const pa_sample_spec* actual = pa_stream_get_sample_spec(stream_);
  resampler_ =
      std::make_unique<StreamResampler>(actual->rate, actual->channels, outRate_, outChannels_);
  // A stream after an earlier one (or after silence): what could not be captured in between
  // becomes silence of the length the wall clock says. The new stream's audio starts now,
  // however late its first chunk comes.
  if (anchorAt_ >= 0) {
    const std::int64_t now = monotonicMicroseconds();
    const std::uint64_t due = dueAt(now);
    if (due > queued_) {
      pushSilence(due - queued_);
      scheduleDrain();
    }
    anchorAt_ = now;
    anchorSamples_ = queued_;
  }
}

void RecordRoute::onRead() {
  converted_.clear();
  while (pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    std::size_t length = 0;
    if (pa_stream_peek(stream_, &data, &length) < 0 || length == 0)
      break;
    if (!data) {
      // A hole: a stretch the server has no samples for. Silence keeps the timeline.
      if (zeros_.size() < length)
        zeros_.resize(length);
      data = zeros_.data();
    }
    if (resampler_)
      resampler_->process(std::span(static_cast<const std::byte*>(data), length), converted_);
    pa_stream_drop(stream_);
  }
  if (!converted_.empty())
    deliver(converted_, monotonicMicroseconds());
}

std::uint64_t RecordRoute::dueAt(std::int64_t now) const {
  return anchorSamples_ + samplesIn(now - anchorAt_, outRate_) * outChannels_;
}

void RecordRoute::deliver(std::span<const std::int16_t> samples, std::int64_t now) {
  if (std::exchange(firstChunk_, false) && anchorAt_ >= 0) {
    // A first chunk that comes long after the stream got ready means the device delivered
    // nothing meanwhile (a microphone whose writer starts late): silence for that too. A shorter
    // delay is the machine's, and the audio it holds back is still on its way.
    const std::uint64_t due = dueAt(now);
    if (due > queued_ + samples.size() + samplesIn(lateFirstChunkUsec, outRate_) * outChannels_)
      pushSilence(due - queued_ - samples.size());
  }
  backlog_.push(samples);
  queued_ += samples.size();
  anchorAt_ = now;
  anchorSamples_ = queued_;
  lastAudioAt_ = now;
  scheduleDrain();
}

void RecordRoute::fillSilenceUntil(std::int64_t now) {
  if (anchorAt_ < 0) {
    // Nothing came yet: the silence starts here.
    anchorAt_ = now;
    anchorSamples_ = queued_;
    return;
  }
  const std::uint64_t due = dueAt(now);
  if (due > queued_) {
    pushSilence(due - queued_);
    scheduleDrain();
  }
}

void RecordRoute::pushSilence(std::uint64_t samples) {
  // In pieces of a usual chunk, as a live stream would come.
  const std::size_t piece = std::size_t(samplesIn(chunkUsec, outRate_)) * outChannels_;
  static const std::vector<std::int16_t> silence(std::size_t{48000} / 50 * 8, 0);
  while (samples > 0) {
    const std::size_t n = std::min<std::uint64_t>({samples, piece, silence.size()});
    backlog_.push(std::span(silence).first(n));
    queued_ += n;
    samples -= n;
  }
}

void RecordRoute::scheduleDrain() {
  // One pending drain at a time: it takes whatever has come by the time it runs.
  if (!drainScheduled_.exchange(true))
    queue_.dispatch([this] { drain(); });
}

void RecordRoute::drain() {
  drainScheduled_ = false;
  while (!detached_ && backlog_.pop(taken_)) {
    const SampleBuffer buffer =
        SampleBuffer::borrowing(deliveryFormat_, std::as_bytes(std::span(taken_)));
    output_.didOutputSampleBuffer(captureStream_, buffer, type_);
  }
}

}  // namespace quillmere::pulse
