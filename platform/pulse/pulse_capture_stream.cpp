#include "platform/pulse/pulse_capture_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/pulse/stream_resampler.h"

namespace quillmere::pulse {

namespace {

// Chunks of about 10 ms: what the server delivers at once, and so the delay it adds.
constexpr pa_usec_t fragmentUsec = 10'000;

Error streamError(int code, const std::string& what) {
  return Error(errorDomain, code, what);
}

}  // namespace

// One registered output and the record stream that feeds it.
struct PulseCaptureStream::Channel : std::enable_shared_from_this<Channel> {
  std::weak_ptr<PulseCaptureStream> owner;
  PulseConnection* connection = nullptr;
  StreamOutput* output = nullptr;
  StreamOutputType type = StreamOutputType::audio;
  SerialQueue* queue = nullptr;
  DeviceInfo source;
  bool capture = true;  // false: registered, but nothing to deliver (microphone not asked for)
  pa_stream* stream = nullptr;
  // Used on the output's queue only.
  std::unique_ptr<StreamResampler> resampler;
  std::vector<float> converted;  // kept between chunks so the hot path does not reallocate

  // On the loop's thread: takes everything readable and queues it for delivery as one chunk.
  void readAvailable() {
    const auto self = owner.lock();
    if (!self || !stream)
      return;
    std::vector<std::byte> chunk;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t length = 0;
      if (pa_stream_peek(stream, &data, &length) < 0 || length == 0)
        break;
      // A hole is a stretch the server has no samples for: silence keeps the timeline.
      const std::size_t at = chunk.size();
      chunk.resize(at + length);
      if (data)
        std::memcpy(chunk.data() + at, data, length);
      pa_stream_drop(stream);
    }
    if (chunk.empty())
      return;
    queue->dispatch([self, channel = shared_from_this(), chunk = std::move(chunk)] {
      channel->deliver(*self, chunk);
    });
  }

  // On the output's queue: converts a chunk and hands it to the output.
  void deliver(PulseCaptureStream& stream, std::span<const std::byte> chunk) {
    converted.clear();
    resampler->process(chunk, converted);
    handOver(stream);
  }

  // On the output's queue, after the record stream has ended: the resampler's tail.
  void deliverTail(PulseCaptureStream& stream) {
    converted.clear();
    resampler->flush(converted);
    handOver(stream);
  }

  // The buffer owns its bytes, so the converted samples are copied once into it.
  void handOver(PulseCaptureStream& stream) {
    if (converted.empty())
      return;
    std::vector<std::byte> bytes(converted.size() * sizeof(float));
    std::memcpy(bytes.data(), converted.data(), bytes.size());
    const SampleBuffer buffer =
        SampleBuffer::interleaved(resampler->outputFormat().streamDescription(), std::move(bytes));
    output->didOutputSampleBuffer(stream, buffer, type);
  }
};

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<PulseConnection> connection,
                                       std::string sinkName,
                                       const StreamConfiguration& configuration)
    : connection_(std::move(connection)),
      sinkName_(std::move(sinkName)),
      configuration_(configuration) {}

PulseCaptureStream::~PulseCaptureStream() {
  if (!connection_)
    return;
  PulseConnection::Lock lock(*connection_);
  disconnectAll();
}

std::shared_ptr<PulseConnection> PulseCaptureStream::server() {
  if (!connection_)
    connection_ = PulseConnection::connect();
  return connection_;
}

std::optional<Error> PulseCaptureStream::addStreamOutput(StreamOutput& output,
                                                         StreamOutputType type,
                                                         SerialQueue& queue) {
  if (type != StreamOutputType::audio && type != StreamOutputType::microphone) {
    return streamError(3, "This capture service delivers audio only");
  }
  auto channel = std::make_shared<Channel>();
  channel->owner = weak_from_this();
  channel->output = &output;
  channel->type = type;
  channel->queue = &queue;
  channel->capture = type == StreamOutputType::audio || configuration_.captureMicrophone == true;
  try {
    auto connection = server();
    channel->connection = connection.get();
    PulseConnection::Lock lock(*connection);
    if (type == StreamOutputType::audio) {
      const auto sinks = connection->sinks();
      const auto sink = std::find_if(sinks.begin(), sinks.end(),
                                     [&](const DeviceInfo& d) { return d.name == sinkName_; });
      if (sink == sinks.end()) {
        return streamError(4, "The sound output \"" + sinkName_ + "\" is gone");
      }
      channel->source = *sink;
      channel->source.name = sink->monitorSourceName;
    } else {
      const auto defaults = connection->serverInfo();
      const auto sources = connection->sources();
      auto mic = std::find_if(sources.begin(), sources.end(), [&](const DeviceInfo& d) {
        return d.name == defaults.defaultSourceName && !d.isMonitor;
      });
      if (mic == sources.end()) {
        mic = std::find_if(sources.begin(), sources.end(),
                           [](const DeviceInfo& d) { return !d.isMonitor; });
      }
      // Never fall back to a monitor: system audio must not pass for the microphone.
      if (mic == sources.end())
        return streamError(5, "No microphone found");
      channel->source = *mic;
    }
  } catch (const Error& error) {
    return error;
  }
  const pa_sample_spec& sampleSpec = channel->source.sampleSpec;
  channel->resampler = std::make_unique<StreamResampler>(
      sampleSpec.rate, sampleSpec.channels,
      configuration_.sampleRate > 0 ? configuration_.sampleRate : sampleSpec.rate,
      configuration_.channelCount > 0 ? std::uint32_t(configuration_.channelCount)
                                      : sampleSpec.channels);
  channels_.push_back(std::move(channel));
  return std::nullopt;
}

std::optional<Error> PulseCaptureStream::connectChannel(Channel& channel) {
  pa_sample_spec sampleSpec = channel.source.sampleSpec;
  sampleSpec.format = PA_SAMPLE_FLOAT32NE;
  pa_context* context = channel.connection->context();
  const char* name = channel.type == StreamOutputType::audio ? "System audio" : "Microphone";
  channel.stream = pa_stream_new(context, name, &sampleSpec, &channel.source.channelMap);
  if (!channel.stream) {
    return streamError(
        6, std::string("Could not create the record stream: ") + channel.connection->lastError());
  }
  pa_stream_set_state_callback(
      channel.stream,
      [](pa_stream*, void* userdata) { static_cast<Channel*>(userdata)->connection->signal(); },
      &channel);
  pa_stream_set_read_callback(
      channel.stream,
      [](pa_stream*, std::size_t, void* userdata) {
        static_cast<Channel*>(userdata)->readAvailable();
      },
      &channel);

  pa_buffer_attr attr;
  attr.maxlength = std::uint32_t(-1);
  attr.fragsize = std::uint32_t(pa_usec_to_bytes(fragmentUsec, &sampleSpec));
  attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
  // The device's own rate and channels, so the server never resamples; never moved elsewhere,
  // so a vanished output never turns into another source.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                       PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS);
  if (pa_stream_connect_record(channel.stream, channel.source.name.c_str(), &attr, flags) < 0) {
    return streamError(7, "Could not record from \"" + channel.source.name +
                              "\": " + channel.connection->lastError());
  }
  return std::nullopt;
}

void PulseCaptureStream::startCapture(CaptureCompletion completion) {
  std::optional<Error> failure;
  try {
    auto connection = server();
    PulseConnection::Lock lock(*connection);
    for (auto& channel : channels_) {
      if (!channel->capture || channel->stream)
        continue;
      if ((failure = connectChannel(*channel)))
        break;
    }
    // Ready once every record stream is, or failed with the first that fails.
    while (!failure) {
      bool allReady = true;
      for (auto& channel : channels_) {
        if (!channel->stream)
          continue;
        const auto state = pa_stream_get_state(channel->stream);
        if (!PA_STREAM_IS_GOOD(state)) {
          failure = streamError(8, "Could not record from \"" + channel->source.name +
                                       "\": " + connection->lastError());
          break;
        }
        if (state != PA_STREAM_READY)
          allReady = false;
      }
      if (failure || allReady)
        break;
      connection->wait();
    }
  } catch (const Error& error) {
    failure = error;
  }
  completion(std::move(failure));
}

void PulseCaptureStream::disconnectAll() {
  for (auto& channel : channels_) {
    if (!channel->stream)
      continue;
    channel->readAvailable();
    pa_stream_set_read_callback(channel->stream, nullptr, nullptr);
    pa_stream_set_state_callback(channel->stream, nullptr, nullptr);
    pa_stream_disconnect(channel->stream);
    pa_stream_unref(channel->stream);
    channel->stream = nullptr;
  }
}

void PulseCaptureStream::stopCapture(CaptureCompletion completion) {
  std::vector<std::shared_ptr<Channel>> stopped;
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    for (auto& channel : channels_) {
      if (channel->stream)
        stopped.push_back(channel);
    }
    disconnectAll();
  }
  if (stopped.empty()) {
    completion(std::nullopt);
    return;
  }
  // Each queue delivers its resampler's tail after the chunks queued before it; the last queue
  // to get there completes the stop, so no buffer arrives after it.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(stopped.size());
  auto self = shared_from_this();
  for (auto& channel : stopped) {
    channel->queue->dispatch([self, channel, remaining, completion] {
      channel->deliverTail(*self);
      if (remaining->fetch_sub(1) == 1)
        completion(std::nullopt);
    });
  }
}

}  // namespace quillmere::pulse
