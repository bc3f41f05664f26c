#include "capture/pulse/record_stream.h"

#include <algorithm>
#include <bit>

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

std::string contextError(pa_stream* stream) {
  return pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
}

}  // namespace

std::unique_ptr<RecordStream> RecordStream::open(OnLoop, pa_context* context,
                                                 const DeviceInfo& device, const char* name,
                                                 std::uint32_t outRate, Listener& listener,
                                                 std::string& why) {
  pa_sample_spec format = device.sampleFormat;
  format.format = PA_SAMPLE_FLOAT32NE;
  pa_stream* stream = pa_stream_new(context, name, &format, &device.channelMap);
  if (!stream) {
    why = pa_strerror(pa_context_errno(context));
    return nullptr;
  }
  std::unique_ptr<RecordStream> self(new RecordStream(stream, device.name, outRate, listener));
  pa_stream_set_state_callback(
      stream,
      [](pa_stream*, void* userdata) {
        static_cast<RecordStream*>(userdata)->onState(OnLoop::inCallback());
      },
      self.get());
  pa_stream_set_read_callback(
      stream,
      [](pa_stream*, std::size_t, void* userdata) {
        static_cast<RecordStream*>(userdata)->onRead(OnLoop::inCallback());
      },
      self.get());

  pa_buffer_attr attr;
  attr.maxlength = std::uint32_t(-1);
  attr.fragsize = chunkBytes(format);
  attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
  // The device's own rate and channels, so the server converts nothing; never moved elsewhere,
  // so a vanished output never turns into another source: the route picks the next one itself.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                       PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS);
  if (pa_stream_connect_record(stream, device.name.c_str(), &attr, flags) < 0) {
    why = pa_strerror(pa_context_errno(context));
    return nullptr;  // never connected: unreferenced as it is
  }
  return self;
}

RecordStream::RecordStream(pa_stream* stream, std::string device, std::uint32_t outRate,
                           Listener& listener)
    : stream_(stream), device_(std::move(device)), outRate_(outRate), listener_(&listener) {}

RecordStream::~RecordStream() {
  // Safe on the loop's thread, in a callback too: libpulse holds its own reference while it
  // calls back, and the context holds one for as long as the server may hold the stream.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_unref(stream_);
}

bool RecordStream::finished() const {
  const pa_stream_state_t state = pa_stream_get_state(stream_);
  return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

void RecordStream::setRateScale(OnLoop, double scale) {
  if (resampler_)
    resampler_->setRateScale(scale);
}

void RecordStream::retire(OnLoop on, std::function<void(OnLoop)> done) {
  listener_ = nullptr;
  retired_ = std::move(done);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  // Ready: ended now. Still being created: libpulse refuses to end it until the server has
  // answered, so onState ends it then. A stream left alone there would keep recording on the
  // server for as long as the connection lasts.
  if (pa_stream_get_state(stream_) == PA_STREAM_READY)
    pa_stream_disconnect(stream_);
  if (finished() || pa_stream_get_state(stream_) == PA_STREAM_UNCONNECTED) {
    auto callback = std::move(retired_);
    callback(on);
  }
}

void RecordStream::onState(OnLoop on) {
  const pa_stream_state_t state = pa_stream_get_state(stream_);
  if (!listener_) {
    // Retired: the server answered at last.
    if (state == PA_STREAM_READY) {
      pa_stream_disconnect(stream_);
    } else if (finished() && retired_) {
      auto callback = std::move(retired_);
      callback(on);  // may free this stream: nothing after it
    }
    return;
  }
  if (state == PA_STREAM_READY) {
    // The stream's own format, which the server may have chosen differently from the device
    // list's (PipeWire gives its graph's rate).
    const pa_sample_spec* actual = pa_stream_get_sample_spec(stream_);
    try {
      resampler_ = std::make_unique<StreamResampler>(actual->rate, actual->channels, outRate_, 1);
    } catch (const Error& error) {
      listener_->onStreamBroken(on, error);
      return;
    }
    listener_->onStreamReady(on);
  } else if (finished()) {
    listener_->onStreamFailed(on, contextError(stream_));
  }
}

void RecordStream::onRead(OnLoop on) {
  converted_.clear();
  while (pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    std::size_t length = 0;
    if (pa_stream_peek(stream_, &data, &length) < 0 || length == 0)
      break;
    if (!data) {
      // A hole: a stretch the server has no samples for. Silence keeps the time line.
      if (zeros_.size() < length)
        zeros_.resize(length);
      data = zeros_.data();
    }
    if (resampler_)
      resampler_->process(std::span(static_cast<const std::byte*>(data), length), converted_);
    pa_stream_drop(stream_);
  }
  if (!converted_.empty() && listener_)
    listener_->onAudio(on, converted_, monotonicMicroseconds());
}

}  // namespace quillmere::pulse
