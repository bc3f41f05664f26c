#include "capture/pulse/pulse_capture_stream.h"

#include <algorithm>
#include <atomic>

namespace quillmere::pulse {

namespace {

using namespace std::chrono_literals;

// The pace of silence, and of looking at a route that is not recording: a usual chunk.
constexpr auto busyTick = std::chrono::microseconds(20ms);
// How often the watch runs while every route records.
constexpr auto calmTick = std::chrono::microseconds(250ms);
// How long streams that are ending may keep the server from answering before the end goes on
// without its answer.
constexpr Micros endingGrace = 2'000'000;

Error streamError(int code, const std::string& what) {
  return Error(errorDomain, code, what);
}

}  // namespace

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<ServerConnection> connection,
                                       std::optional<Error> unreachable, Display display,
                                       const StreamConfiguration& configuration)
    : connection_(std::move(connection)),
      unreachable_(std::move(unreachable)),
      display_(std::move(display)),
      configuration_(configuration) {}

PulseCaptureStream::~PulseCaptureStream() {
  if (!connection_)
    return;
  PulseLoop& loop = connection_->loop();
  if (loop.onLoopThread())
    teardown(OnLoop::inCallback());
  else
    loop.call([this](OnLoop on) { teardown(on); });
  // A drain may still wait on a queue: the route lives until the queue has run it.
  for (auto& route : routes_)
    route->queue().dispatch([keep = route] {});
}

void PulseCaptureStream::teardown(OnLoop on) {
  connection_->setListener(on, nullptr);
  ticker_.reset();
  for (auto& route : routes_) {
    route->detach();
    route->handle(on, RouteMachine::Stop{monotonicMicroseconds()});
  }
  phase_ = Phase::ended;
}

std::optional<Error> PulseCaptureStream::addStreamOutput(StreamOutput& output,
                                                         StreamOutputType type,
                                                         SerialQueue& queue) {
  if (type != StreamOutputType::audio && type != StreamOutputType::microphone)
    return streamError(3, "This capture service delivers audio only");
  if (!connection_)
    return unreachable_;
  // A microphone output that was not asked for is taken, and never delivers.
  if (type == StreamOutputType::microphone && configuration_.captureMicrophone != true)
    return std::nullopt;
  const auto rate =
      configuration_.sampleRate > 0 ? std::uint32_t(configuration_.sampleRate) : 16000u;
  RecordRoute::Owner& owner = *this;
  auto route = std::make_shared<RecordRoute>(owner, *connection_, *this, output, type, queue, rate);
  connection_->loop().post([this, route](OnLoop) { routes_.push_back(route); });
  return std::nullopt;
}

void PulseCaptureStream::startCapture(CaptureCompletion completion) {
  if (!connection_) {
    completion(unreachable_);
    return;
  }
  connection_->whenConnected([self = shared_from_this(), completion = std::move(completion)](
                                 OnLoop on, std::optional<Error> error) mutable {
    if (error)
      completion(std::move(error));
    else
      self->start(on, std::move(completion));
  });
}

void PulseCaptureStream::stopCapture(CaptureCompletion completion) {
  if (!connection_) {
    completion(std::nullopt);
    return;
  }
  connection_->loop().post([self = shared_from_this(), completion = std::move(completion)](
                               OnLoop on) mutable { self->stop(on, std::move(completion)); });
}

void PulseCaptureStream::start(OnLoop on, CaptureCompletion completion) {
  if (phase_ != Phase::idle) {
    completion(streamError(13, "Capture has been started already"));
    return;
  }
  if (configuration_.cancelsEcho) {
    try {
      joinForEchoCancellation(on);
    } catch (const Error& error) {
      completion(error);
      return;
    }
  }
  phase_ = Phase::starting;
  startCompletion_ = std::move(completion);
  // Events first, then the look at the server: a change at any moment from here on is seen.
  connection_->setListener(on, this);
  ticker_ = std::make_unique<LoopTimer>(on, connection_->loop(), [this](OnLoop on) { onTick(on); });
  updateTickPeriod(on);
  const Micros now = monotonicMicroseconds();
  for (auto& route : routes_)
    route->handle(on, RouteMachine::Start{now});
  checkStart(on);
}

void PulseCaptureStream::joinForEchoCancellation(OnLoop on) {
  const auto of = [&](StreamOutputType type) {
    const auto found = std::find_if(routes_.begin(), routes_.end(),
                                    [&](const auto& route) { return route->type() == type; });
    return found == routes_.end() ? nullptr : found->get();
  };
  RecordRoute* system = of(StreamOutputType::audio);
  RecordRoute* microphone = of(StreamOutputType::microphone);
  if (!system || !microphone)
    return;  // nothing to clean, or nothing to clean it with
  auto junction = std::make_shared<EchoJunction>();
  // System audio goes out as it is, and is kept as the reference; the microphone goes out once
  // cleaned, which may be when system audio of the same moment comes in.
  system->setStage(on, [junction, system, microphone](OnLoop on, auto samples) {
    system->deliver(on, samples);
    microphone->deliver(on, junction->farEnd(samples));
  });
  microphone->setStage(on, [junction, microphone](OnLoop on, auto samples) {
    microphone->deliver(on, junction->nearEnd(samples));
  });
  echoJunction_ = std::move(junction);
}

void PulseCaptureStream::resolve(OnLoop on) {
  if (phase_ != Phase::starting && phase_ != Phase::running)
    return;
  if (resolving_) {
    resolveAgain_ = true;
    return;
  }
  resolving_ = connection_->requestSnapshot(
      on, [self = shared_from_this()](OnLoop on, std::optional<ServerSnapshot> snapshot) {
        self->onSnapshot(on, std::move(snapshot));
      });
}

void PulseCaptureStream::onSnapshot(OnLoop on, std::optional<ServerSnapshot> snapshot) {
  resolving_ = false;
  if (phase_ != Phase::starting && phase_ != Phase::running)
    return;
  if (!snapshot) {
    if (phase_ == Phase::starting && !resolvedOnce_) {
      finishStart(on, streamError(2, "Could not ask the sound server for its devices: " +
                                         connection_->lastError(on)));
    }
    return;  // a route that waits asks again
  }
  const Micros now = monotonicMicroseconds();
  for (auto& route : routes_) {
    route->want(on, now,
                route->type() == StreamOutputType::audio ? systemAudioSource(*snapshot)
                                                         : microphoneSource(*snapshot));
  }
  // Only now that every route has been told: the start is judged on all of them.
  resolvedOnce_ = true;
  if (std::exchange(resolveAgain_, false))
    resolve(on);
  checkStart(on);
}

void PulseCaptureStream::onRouteChanged(OnLoop on, RecordRoute& route,
                                        const RouteMachine::Actions& actions) {
  if (actions.resolve)
    resolve(on);
  if (actions.fail) {
    const Error error = streamError(11, route.machine(on).failure());
    if (phase_ == Phase::starting)
      finishStart(on, error);
    else if (phase_ == Phase::running)
      fail(on, error);
    return;
  }
  if (phase_ == Phase::starting)
    checkStart(on);
  else if (phase_ == Phase::running)
    updateTickPeriod(on);
}

void PulseCaptureStream::checkStart(OnLoop on) {
  if (phase_ != Phase::starting || !resolvedOnce_)
    return;
  bool allReady = true;
  for (auto& route : routes_) {
    const RouteMachine& machine = route->machine(on);
    const std::string device = "\"" + machine.device() + "\"";
    switch (machine.state()) {
      case RouteMachine::State::ready:
        continue;
      case RouteMachine::State::creating:
        allReady = false;
        continue;
      case RouteMachine::State::waitingForDevice:
        finishStart(on, route->type() == StreamOutputType::audio
                            ? streamError(4, "The sound output \"" + display_.id + "\" is gone")
                            : streamError(5, "No microphone found"));
        return;
      case RouteMachine::State::backingOff:
        finishStart(
            on, streamError(8, "Could not record from " + device + ": " + route->lastFailure(on)));
        return;
      case RouteMachine::State::serverLost:
        finishStart(on, streamError(8, "Could not record from " + device + ": " +
                                           connection_->lastError(on)));
        return;
      case RouteMachine::State::idle:
      case RouteMachine::State::failed:
        finishStart(on, streamError(11, machine.failure()));
        return;
    }
  }
  if (!allReady)
    return;
  // The one instant every source's time line starts from, just before "STARTED".
  const Micros now = monotonicMicroseconds();
  for (auto& route : routes_)
    route->startTimeline(on, now);
  finishStart(on, std::nullopt);
}

void PulseCaptureStream::finishStart(OnLoop on, std::optional<Error> failure) {
  auto completion = std::move(startCompletion_);
  if (!failure) {
    phase_ = Phase::running;
    updateTickPeriod(on);
    completion(std::nullopt);
    return;
  }
  endStreams(on, [completion = std::move(completion), failure](OnLoop) { completion(failure); });
}

void PulseCaptureStream::stop(OnLoop on, CaptureCompletion completion) {
  if (phase_ == Phase::ending || phase_ == Phase::ended) {
    completion(std::nullopt);
    return;
  }
  endStreams(on, [this, completion = std::move(completion)](OnLoop) {
    if (routes_.empty()) {
      completion(std::nullopt);
      return;
    }
    // Each queue runs what it was given before; the last one to get here completes the stop,
    // so no buffer arrives after it.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(routes_.size());
    for (auto& route : routes_) {
      route->queue().dispatch([route, remaining, completion] {
        if (remaining->fetch_sub(1) == 1)
          completion(std::nullopt);
      });
    }
  });
}

void PulseCaptureStream::fail(OnLoop on, Error error) {
  endStreams(on, [self = shared_from_this(), error = std::move(error)](OnLoop) {
    if (self->routes_.empty())
      return;
    // After the audio already on its way to the first output.
    RecordRoute& first = *self->routes_.front();
    first.queue().dispatch(
        [self, output = &first.output(), error] { output->didStopWithError(*self, error); });
  });
}

void PulseCaptureStream::endStreams(OnLoop on, std::function<void(OnLoop)> then) {
  phase_ = Phase::ending;
  afterEnding_ = std::move(then);
  endingSince_ = monotonicMicroseconds();
  for (auto& route : routes_)
    route->handle(on, RouteMachine::Stop{endingSince_});
  updateTickPeriod(on);
  connection_->whenRetired(on, [self = shared_from_this()](OnLoop on) {
    if (auto then = std::exchange(self->afterEnding_, nullptr)) {
      self->phase_ = Phase::ended;
      self->ticker_.reset();
      then(on);
    }
  });
}

void PulseCaptureStream::onDevicesChanged(OnLoop on) {
  resolve(on);
}

void PulseCaptureStream::onConnectionLost(OnLoop on) {
  // The connection forgot the questions it had asked.
  resolving_ = resolveAgain_ = false;
  const Micros now = monotonicMicroseconds();
  for (auto& route : routes_)
    route->handle(on, RouteMachine::ServerLost{now});
}

void PulseCaptureStream::onReconnected(OnLoop on) {
  const Micros now = monotonicMicroseconds();
  for (auto& route : routes_)
    route->handle(on, RouteMachine::ServerBack{now});
}

void PulseCaptureStream::onConnectionGone(OnLoop on, const Error& error) {
  if (phase_ == Phase::starting)
    finishStart(on, error);
  else if (phase_ == Phase::running)
    fail(on, error);
}

void PulseCaptureStream::onTick(OnLoop on) {
  const Micros now = monotonicMicroseconds();
  if (phase_ == Phase::ending) {
    // The server has not answered for every stream: go on without it.
    if (now - endingSince_ >= endingGrace) {
      if (auto then = std::exchange(afterEnding_, nullptr)) {
        phase_ = Phase::ended;
        ticker_.reset();
        then(on);
      }
    }
    return;
  }
  if (phase_ != Phase::starting && phase_ != Phase::running)
    return;
  for (auto& route : routes_) {
    route->tick(on, now);
    if (phase_ != Phase::starting && phase_ != Phase::running)
      return;  // a route failed for good
  }
  updateTickPeriod(on);
}

void PulseCaptureStream::updateTickPeriod(OnLoop on) {
  if (!ticker_)
    return;
  const bool busy = phase_ != Phase::running ||
                    std::any_of(routes_.begin(), routes_.end(),
                                [&](const auto& route) { return route->needsSilence(on); });
  ticker_->setPeriod(on, busy ? busyTick : calmTick);
}

}  // namespace quillmere::pulse
