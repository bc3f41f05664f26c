#include "platform/pulse/pulse_capture_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace quillmere::pulse {

namespace {

using namespace std::chrono_literals;

// How long the server may stay away, and a device stay silent, before capture fails for good.
constexpr std::int64_t giveUpUsec = 10'000'000;
// How often a lost connection is tried again, and the watch over the routes runs.
constexpr std::int64_t retryUsec = 250'000;
constexpr auto watchPeriod = std::chrono::microseconds(retryUsec);
// The pace of silence for an output with no device: a usual chunk.
constexpr auto silencePeriod = 20ms;

Error streamError(int code, const std::string& what) {
  return Error(errorDomain, code, what);
}

}  // namespace

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<ServerConnection> connection,
                                       std::optional<Error> unreachable, std::string sinkName,
                                       const StreamConfiguration& configuration)
    : connection_(std::move(connection)),
      unreachable_(std::move(unreachable)),
      sinkName_(std::move(sinkName)),
      configuration_(configuration) {}

PulseCaptureStream::~PulseCaptureStream() {
  if (!connection_)
    return;
  {
    PulseLoop::Lock lock(connection_->loop());
    *alive_ = false;
    ticker_.reset();
    connection_->setListener(nullptr);
    for (auto& channel : channels_) {
      channel.route->disconnect(*connection_);
      channel.route->detach();
    }
  }
  // A drain may still wait on a queue: the route lives until the queue has run it.
  for (auto& channel : channels_)
    channel.route->queue().dispatch([keep = channel.route] {});
}

std::optional<Error> PulseCaptureStream::addStreamOutput(StreamOutput& output,
                                                         StreamOutputType type,
                                                         SerialQueue& queue) {
  if (type != StreamOutputType::audio && type != StreamOutputType::microphone)
    return streamError(3, "This capture service delivers audio only");
  if (!connection_)
    return unreachable_;
  Channel channel;
  channel.capture = type == StreamOutputType::audio || configuration_.captureMicrophone == true;
  std::uint32_t rate = configuration_.sampleRate > 0 ? std::uint32_t(configuration_.sampleRate) : 0;
  if (channel.capture) {
    try {
      PulseLoop::Lock lock(connection_->loop());
      const ServerSnapshot snapshot = connection_->snapshot();
      const auto device = type == StreamOutputType::audio ? systemAudioSource(snapshot, sinkName_)
                                                          : microphoneSource(snapshot);
      if (!device) {
        return type == StreamOutputType::audio
                   ? streamError(4, "The sound output \"" + sinkName_ + "\" is gone")
                   : streamError(5, "No microphone found");
      }
      channel.firstDevice = *device;
    } catch (const Error& error) {
      return error;
    }
    if (rate == 0)
      rate = channel.firstDevice.sampleFormat.rate;
  }
  // One channel whatever was asked: the recorder asks for nothing else.
  channel.route =
      std::make_shared<RecordRoute>(*this, *this, output, type, queue, rate > 0 ? rate : 16000, 1);
  channels_.push_back(std::move(channel));
  return std::nullopt;
}

void PulseCaptureStream::startCapture(CaptureCompletion completion) {
  if (!connection_) {
    completion(unreachable_);
    return;
  }
  std::optional<Error> failure;
  {
    PulseLoop::Lock lock(connection_->loop());
    for (auto& channel : channels_) {
      if (channel.capture && !channel.route->hasStream() &&
          (failure = channel.route->connect(*connection_, channel.firstDevice))) {
        break;
      }
    }
    // Ready once every record stream is, or failed with the first that fails.
    while (!failure) {
      bool allReady = true;
      for (auto& channel : channels_) {
        if (!channel.capture)
          continue;
        const auto state = channel.route->streamState();
        if (!PA_STREAM_IS_GOOD(state) || !connection_->context()) {
          failure = streamError(8, "Could not record from \"" + channel.route->deviceName() +
                                       "\": " + connection_->lastError());
          break;
        }
        if (state != PA_STREAM_READY)
          allReady = false;
      }
      if (failure || allReady)
        break;
      connection_->loop().wait();
    }
    if (!failure) {
      running_ = true;
      connection_->setListener(this);
      ticker_ = std::make_unique<LoopTimer>(connection_->loop(), [this] { onTick(); });
      updateTickPeriod();
    }
  }
  completion(std::move(failure));
}

void PulseCaptureStream::stopCapture(CaptureCompletion completion) {
  std::vector<std::shared_ptr<RecordRoute>> stopped;
  if (connection_) {
    PulseLoop::Lock lock(connection_->loop());
    finished_ = true;
    ticker_.reset();
    connection_->setListener(nullptr);
    for (auto& channel : channels_) {
      if (!channel.capture)
        continue;
      channel.route->disconnect(*connection_);
      stopped.push_back(channel.route);
    }
  }
  if (stopped.empty()) {
    completion(std::nullopt);
    return;
  }
  // Each queue runs what it was given before; the last one to get here completes the stop, so
  // no buffer arrives after it.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(stopped.size());
  for (auto& route : stopped) {
    route->queue().dispatch([route, remaining, completion] {
      if (remaining->fetch_sub(1) == 1)
        completion(std::nullopt);
    });
  }
}

void PulseCaptureStream::onRouteStateChanged(RecordRoute& route) {
  if (!running_) {
    connection_->loop().signal();  // startCapture is waiting for the streams
    return;
  }
  if (finished_)
    return;
  if (!PA_STREAM_IS_GOOD(route.streamState())) {
    // Killed by the server: its device went away (or the server did). Never moved elsewhere,
    // so it is replaced by whatever the route wants now.
    route.disconnect(*connection_);
    resolve();
  }
}

void PulseCaptureStream::onDevicesChanged() {
  resolve();
}

void PulseCaptureStream::resolve() {
  if (finished_ || !connection_->context())
    return;
  if (resolving_) {
    resolveAgain_ = true;
    return;
  }
  resolving_ = true;
  const bool asked =
      connection_->requestSnapshot([this, alive = alive_](std::optional<ServerSnapshot> snapshot) {
        if (!*alive)
          return;
        resolving_ = false;
        if (snapshot && !finished_)
          follow(*snapshot);
        if (resolveAgain_) {
          resolveAgain_ = false;
          resolve();
        }
      });
  if (!asked)
    resolving_ = false;
}

void PulseCaptureStream::follow(const ServerSnapshot& snapshot) {
  for (auto& channel : channels_) {
    if (!channel.capture)
      continue;
    RecordRoute& route = *channel.route;
    const auto wanted = route.type() == StreamOutputType::audio ? systemAudioSource(snapshot)
                                                                : microphoneSource(snapshot);
    const bool wasIdle = !channel.wantsDevice;
    channel.wantsDevice = wanted.has_value();
    if (!wanted) {
      route.disconnect(*connection_);
      if (!wasIdle)
        route.fillSilenceUntil(monotonicMicroseconds());  // the silence is counted from here
      continue;
    }
    if (route.hasStream() && route.deviceName() == wanted->name)
      continue;
    // A failure leaves the route waiting: the watch tries again and gives up after a while.
    [[maybe_unused]] const auto failure = route.connect(*connection_, *wanted);
  }
  updateTickPeriod();
}

void PulseCaptureStream::onConnectionLost(const std::string& reason) {
  lostAt_ = monotonicMicroseconds();
  lossReason_ = reason;
  resolving_ = resolveAgain_ = false;
  lastAttemptAt_ = 0;
  for (auto& channel : channels_)
    channel.route->disconnect(*connection_);
  updateTickPeriod();
}

void PulseCaptureStream::onReconnected() {
  lostAt_ = -1;
  const std::int64_t now = monotonicMicroseconds();
  for (auto& channel : channels_)
    channel.route->expectAudioFrom(now);
  resolve();
}

void PulseCaptureStream::onTick() {
  if (finished_)
    return;
  const std::int64_t now = monotonicMicroseconds();
  if (!connection_->context()) {
    if (now - lostAt_ >= giveUpUsec) {
      fail(streamError(10, "Lost the sound server: " + lossReason_));
      return;
    }
    if (!connection_->reconnecting() && now - lastAttemptAt_ >= retryUsec) {
      lastAttemptAt_ = now;
      connection_->reconnect();
    }
    return;
  }
  bool retry = false;
  for (auto& channel : channels_) {
    if (!channel.capture)
      continue;
    RecordRoute& route = *channel.route;
    if (!channel.wantsDevice) {
      route.fillSilenceUntil(now);
    } else if (now - route.lastAudioAt() >= giveUpUsec) {
      fail(streamError(11, "No audio came from \"" + route.deviceName() + "\" for 10 seconds"));
      return;
    } else if (!route.hasStream()) {
      retry = true;
    }
  }
  if (retry)
    resolve();
}

void PulseCaptureStream::updateTickPeriod() {
  if (!ticker_)
    return;
  const bool silenceDue = connection_->context() &&
                          std::any_of(channels_.begin(), channels_.end(),
                                      [](const Channel& c) { return c.capture && !c.wantsDevice; });
  ticker_->setPeriod(silenceDue ? std::chrono::microseconds(silencePeriod) : watchPeriod);
}

void PulseCaptureStream::fail(Error error) {
  finished_ = true;
  ticker_->setPeriod(std::chrono::microseconds(0));
  if (channels_.empty())
    return;
  // After the audio already on its way to the first output.
  RecordRoute& first = *channels_.front().route;
  first.queue().dispatch([self = shared_from_this(), output = &first.output(),
                          error = std::move(error)] { output->didStopWithError(*self, error); });
}

}  // namespace quillmere::pulse
