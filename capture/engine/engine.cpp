#include "capture/engine/engine.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "capture/policy/app_match.h"
#include "capture/policy/overloaded.h"
#include "capture/policy/start_judge.h"
#include "capture/policy/tick_rule.h"
#include "dsp/echo_junction.h"

namespace quillmere::engine {

namespace {

using namespace policy;

constexpr const char* errorDomain = "SoundServer";
// The loop's awake time moves by no more than this between two events: beyond it, the loop (or
// the whole process) was held still.
constexpr Micros longestStep = 500'000;
// Silence goes out in pieces of a usual chunk (20 ms), as a live stream would come.
constexpr std::size_t longestSilencePiece = highestSampleRate / 50;
// How far back audio that came before the start is kept for it.
constexpr Micros earlyKept = 1'000'000;
constexpr std::array<std::int16_t, longestSilencePiece> silence{};
// What a hole is read as: zeros, a piece at a time.
constexpr std::size_t zeroFloats = 4096;
constexpr std::array<float, zeroFloats> zeros{};

Error sessionError(int code, const std::string& why) {
  return Error(errorDomain, code, why);
}

}  // namespace

// Hands a stream's audio to its route's resampler as it is read.
class Engine::Reader final : public ChunkSink {
 public:
  Reader(StreamResampler* resampler, std::vector<std::int16_t>& out)
      : resampler_(resampler), out_(out) {}
  void frames(std::span<const float> interleaved, std::optional<Micros> capturedAt,
              bool empty) override {
    if (!empty && !soundFrom_)
      soundFrom_ = out_.size();
    if (resampler_)
      resampler_->process(interleaved, out_);
    if (capturedAt)
      capturedAt_ = capturedAt;
  }
  void clockReset() override { newClock_ = true; }
  void hole(std::size_t frames) override {
    if (!resampler_)
      return;
    holeFrames_ += frames;
    std::size_t left = frames * resampler_->inChannels();
    while (left > 0) {
      const std::size_t n = std::min(left, zeroFloats - zeroFloats % resampler_->inChannels());
      resampler_->process(std::span(zeros).first(n), out_);
      left -= n;
    }
  }

  // The moment the newest audio read was captured, when the server says it.
  std::optional<Micros> capturedAt() const { return capturedAt_; }
  bool newClock() const { return newClock_; }
  // Device frames the server said it lost, read as zeros.
  std::size_t holeFrames() const { return holeFrames_; }
  // Where, in what was read, the first audio from the device begins; none when the server marked
  // all of it empty.
  std::optional<std::size_t> soundFrom() const { return soundFrom_; }

 private:
  StreamResampler* resampler_;  // null: the audio is read and dropped
  std::vector<std::int16_t>& out_;
  std::optional<Micros> capturedAt_;
  bool newClock_ = false;
  std::size_t holeFrames_ = 0;
  std::optional<std::size_t> soundFrom_;
};

Engine::Engine(Backend& backend)
    : backend_(backend),
      rate_(defaultSampleRate),
      deliveryFormat_(AudioFormat(CommonFormat::int16, rate_, 1, true).streamDescription()),
      systemSilence_(2 * rate_),
      microphoneSilence_(2 * rate_),
      systemFrames_(rate_),
      microphoneFrames_(rate_),
      heardFrames_(rate_) {
  converted_.reserve(8192);
}

Engine::~Engine() = default;

void Engine::tell(OnLoop on, BackendEvent event) {
  post(on, Event(std::move(event)));
}

void Engine::ask(OnLoop on, FrontEvent event) {
  post(on, Event(std::move(event)));
}

void Engine::post(OnLoop on, Event event) {
  // Told while another event is handled: it waits its turn.
  if (handling_) {
    queue_.push_back(std::move(event));
    return;
  }
  // While this flag is set, new events only join the queue. Without it, an event told from inside
  // a backend call would run a second handler in the middle of the first, for instance while the
  // routes are being walked.
  handling_ = true;
  handle(on, event);
  while (!queue_.empty()) {
    Event next = std::move(queue_.front());
    queue_.pop_front();
    handle(on, next);
  }
  handling_ = false;
}

// Keeps two clocks: real time, and awake time that the machines are fed. If the process is held
// for 10 s, real time moves by 10 s but awake time by only 0.5 s, so the time spent held does not
// count in full against the machines' waits. A clock that steps back adds nothing. The first event
// starts both at the same value.
void Engine::advanceClock() {
  const Micros real = backend_.now();
  if (lastReal_ == 0)
    now_ = {real, real};
  else
    now_ = {real, now_.awake + std::clamp<Micros>(real - lastReal_, 0, longestStep)};
  lastReal_ = real;
}

void Engine::handle(OnLoop on, Event& event) {
  advanceClock();
  std::visit(Overloaded{
                 [&](BackendEvent& e) { handleBackend(on, e); },
                 [&](FrontEvent& e) { handleFront(on, e); },
             },
             event);
  // Every wish for a look at the server that this event made is one question.
  if (std::exchange(lookWanted_, false))
    feed(on, SnapshotQuery::Want{});
  if (session_) {
    if (session_->phase() == SessionMachine::Phase::starting)
      judgeStart(on);
    if (session_->phase() == SessionMachine::Phase::ending && ending_.empty())
      feed(on, SessionMachine::StreamsEnded{now().awake});
  }
  flushMix();
  if (events_)
    events_->flush();
  updateTickPeriod(on);
}

void Engine::handleBackend(OnLoop on, BackendEvent& event) {
  std::visit(Overloaded{
                 [&](ServerUp&) { feed(on, ConnectionMachine::Up{now().awake}); },
                 [&](ServerDown& e) {
                   // Stored before the machine is fed, as judgeStart() quotes it for routes that
                   // lost the server.
                   lastServerError_ = e.reason;
                   feed(on, ConnectionMachine::Down{now().awake, e.reason});
                 },
                 [&](DevicesChanged&) {
                   // With no query waiting and no live session nobody would use the answer, so the
                   // server is not asked.
                   if (!contentQueries_.empty() || (session_ && session_->live()))
                     lookWanted_ = true;
                 },
                 [&](SnapshotAnswer& e) { onSnapshot(on, e); },
                 [&](StreamReady& e) { onStreamReady(on, e); },
                 [&](StreamFailed& e) { onStreamFailed(on, e); },
                 [&](StreamEnded& e) { onStreamEnded(on, e.id); },
                 [&](StreamReadable& e) { onReadable(on, e.id); },
                 [&](Tick&) { onTick(on); },
             },
             event);
}

void Engine::handleFront(OnLoop on, FrontEvent& event) {
  std::visit(Overloaded{
                 [&](ContentQuery& e) {
                   if (connection_.state() == ConnectionMachine::State::gone) {
                     e.done(std::nullopt, sessionError(1, connectionFailure_));
                     return;
                   }
                   contentQueries_.push_back(std::move(e.done));
                   feed(on, ConnectionMachine::Want{now().awake});
                   if (connection_.state() == ConnectionMachine::State::ready)
                     lookWanted_ = true;
                 },
                 [&](Configure& e) { onConfigure(on, e); },
                 [&](AddOutput& e) {
                   if (!session_)
                     return;
                   if (e.type == StreamOutputType::audio)
                     systemOutput_ = e.output;
                   // A microphone output that was not asked for is taken, and never delivers.
                   else if (configuration_.captureMicrophone != true)
                     return;
                   else if (e.type == StreamOutputType::microphone)
                     microphoneOutput_ = e.output;
                   // Only beside a microphone cleaned of its echo.
                   else if (configuration_.cancelsEcho && configuration_.keepsHeardMicrophone)
                     heardOutput_ = e.output;
                 },
                 [&](StartCapture& e) { onStart(on, e); },
                 [&](StopCapture& e) { onStop(on, e); },
                 [&](Release&) { onRelease(on); },
             },
             event);
}

// --- The machines.

void Engine::feed(OnLoop on, const ConnectionMachine::Event& event) {
  enqueue(on, MachineEvent(std::in_place_index<0>, event));
}

void Engine::feed(OnLoop on, const SnapshotQuery::Event& event) {
  enqueue(on, MachineEvent(std::in_place_index<1>, event));
}

void Engine::feed(OnLoop on, const SessionMachine::Event& event) {
  enqueue(on, MachineEvent(std::in_place_index<2>, event));
}

void Engine::feed(OnLoop on, Route& route, const RouteMachine::Event& event) {
  enqueue(on, MachineEvent(std::in_place_index<3>, RouteEvent{&route, event}));
}

void Engine::enqueue(OnLoop on, MachineEvent event) {
  // A machine's action that feeds another machine waits its turn: each event is handled, and
  // its actions carried out, before the next.
  machineEvents_.push_back(std::move(event));
  if (draining_)
    return;
  draining_ = true;
  while (!machineEvents_.empty()) {
    MachineEvent next = std::move(machineEvents_.front());
    machineEvents_.pop_front();
    std::visit(Overloaded{
                   [&](ConnectionMachine::Event& e) { carryOut(on, e); },
                   [&](SnapshotQuery::Event& e) { carryOut(on, e); },
                   [&](SessionMachine::Event& e) { carryOut(on, e); },
                   [&](RouteEvent& e) {
                     // A route let go meanwhile hears nothing more.
                     for (auto& route : routes_) {
                       if (route.get() == e.route)
                         carryOut(on, *route, e.event);
                     }
                   },
               },
               next);
  }
  draining_ = false;
}

void Engine::carryOut(OnLoop on, const ConnectionMachine::Event& event) {
  const ConnectionMachine::Actions actions = connection_.handle(event);
  if (actions.attempt)
    backend_.connect(on);
  if (actions.subscribe) {
    // Events first, then the look at the server: a change at any moment from here on is seen.
    backend_.subscribe(on);
    lookWanted_ = true;
  }
  if (actions.lost) {
    feed(on, SnapshotQuery::Forget{});
    for (auto& route : routes_)
      feed(on, *route, RouteMachine::ServerLost{now().awake});
  }
  if (actions.back) {
    for (auto& route : routes_)
      feed(on, *route, RouteMachine::ServerBack{now().awake});
  }
  if (actions.fail) {
    connectionFailure_ = *actions.fail;
    answerContent(std::nullopt, *actions.fail);
    if (session_)
      feed(on, SessionMachine::Failed{now().awake, *actions.fail});
  }
}

void Engine::carryOut(OnLoop on, const SnapshotQuery::Event& event) {
  if (!snapshotQuery_.handle(event).ask)
    return;
  if (connection_.state() == ConnectionMachine::State::ready)
    backend_.requestSnapshot(on);
  else
    snapshotQuery_.handle(SnapshotQuery::Forget{});  // asked again once the server is back
}

void Engine::carryOut(OnLoop on, const SessionMachine::Event& event) {
  const SessionMachine::Actions actions = session_->handle(event);
  if (actions.startRoutes) {
    for (auto& route : routes_)
      feed(on, *route, RouteMachine::Start{now().awake});
    // The applications' streams are found by a look at the server too.
    if (applicationsOnly())
      lookWanted_ = true;
  }
  if (actions.startClock) {
    // The one instant every source's time line starts from, just before "STARTED".
    clockStart_ = now().real;
    for (auto& route : routes_) {
      route->timeline.start(clockStart_);
      // What came before is placed now: whatever of it lies after the start is sample 0 on.
      for (const Route::EarlyChunk& chunk : std::exchange(route->early, {}))
        place(*route, chunk.samples, chunk.capturedAt, chunk.newClock, chunk.at);
    }
  }
  if (actions.endStreams) {
    for (auto& route : routes_)
      feed(on, *route, RouteMachine::Stop{now().awake});
  }
  if (actions.completeStart)
    completeStart(*actions.completeStart);
  if (actions.completeStop) {
    for (auto& route : routes_)
      sayGapEnd(*route);
    deliverRest();
    for (auto& done : std::exchange(stopCompletions_, {}))
      done(std::nullopt);
  }
  if (actions.failRun)
    failRun(*actions.failRun);
}

void Engine::carryOut(OnLoop on, Route& route, const RouteMachine::Event& event) {
  const RouteMachine::State before = route.machine.state();
  const RouteMachine::Actions actions = route.machine.handle(event);
  sayConnection(route, before);
  if (actions.retire)
    retire(on, route);
  if (actions.connect)
    openStream(on, route, *actions.connect);
  if (actions.resolve)
    lookWanted_ = true;
  if (actions.fail && session_)
    feed(on, SessionMachine::Failed{now().awake, route.machine.failure()});
}

// --- What the server says.

void Engine::onSnapshot(OnLoop on, SnapshotAnswer& answer) {
  if (answer.snapshot) {
    answerContent(answer.snapshot, {});
    if (session_ && session_->live()) {
      for (auto& route : routes_) {
        if (route->role == Role::application)
          continue;
        route->wanted = route->role == Role::microphone
                            ? microphoneSource(*answer.snapshot, configuration_.microphoneDevice)
                            : systemAudioSource(*answer.snapshot, configuration_.outputDevice);
        feed(on, *route,
             RouteMachine::Wanted{
                 now().awake, route->wanted ? std::optional(route->wanted->name) : std::nullopt});
      }
      if (applicationsOnly())
        followApplications(on, *answer.snapshot);
      // Only now that every route has been told: the start is judged on all of them.
      feed(on, SessionMachine::Resolved{now().awake});
    }
  } else {
    const std::string why = "Could not ask the sound server for its devices: " + answer.why;
    answerContent(std::nullopt, why);
    if (session_)
      feed(on, SessionMachine::ResolveFailed{now().awake, why});
  }
  feed(on, SnapshotQuery::Answered{});
}

void Engine::followApplications(OnLoop on, const ServerSnapshot& snapshot) {
  if (!configuration_.outputDevice.empty()) {
    const auto output = systemAudioSource(snapshot, configuration_.outputDevice);
    narrowedTo_ = output ? output->outputName : "";
  }
  const auto named = [&](std::uint64_t app) {
    return std::any_of(snapshot.apps.begin(), snapshot.apps.end(),
                       [&](const AppStreamInfo& s) { return s.id == app && wantsApplication(s); });
  };
  // Streams that went (or no longer belong to a named application): their routes end.
  for (auto it = routes_.begin(); it != routes_.end();) {
    Route& route = **it;
    if (route.role != Role::application || named(route.app)) {
      ++it;
      continue;
    }
    feed(on, route, RouteMachine::Stop{now().awake});
    mix_.remove(route.mixKey);
    if (events_) {
      say({.event = "app",
           .source = "system",
           .sample = systemSilence_.position(),
           .text = {{"change", "left"}, {"name", route.appName}},
           .numbers = {{"pid", route.appProcess}}});
    }
    it = routes_.erase(it);
  }
  for (const AppStreamInfo& app : snapshot.apps) {
    if (!wantsApplication(app))
      continue;
    Route* route = nullptr;
    for (auto& candidate : routes_) {
      if (candidate->role == Role::application && candidate->app == app.id)
        route = candidate.get();
    }
    if (!route) {
      // A stream that started: on the clock from the start like every route, silence until its
      // first audio.
      routes_.push_back(
          std::make_unique<Route>(Role::application, rate_, RouteMachine::Settings{}, app.id));
      route = routes_.back().get();
      route->mixKey = nextMixKey_++;
      route->appProcess = app.processId;
      route->appName = app.applicationName.empty() ? app.binary : app.applicationName;
      if (events_) {
        say({.event = "app",
             .source = "system",
             .sample = systemSilence_.position(),
             .text = {{"change", "joined"}, {"name", route->appName}},
             .numbers = {{"pid", route->appProcess}}});
      }
      if (session_->phase() == SessionMachine::Phase::running) {
        route->timeline.start(clockStart_);
        route->mixed = mix_.taken();
        route->timeline.tick(now(), false);  // silence up to now, of no sound
        mix_.advance(route->mixKey, route->mixed = route->timeline.placed());
      }
      feed(on, *route, RouteMachine::Start{now().awake});
    }
    feed(on, *route, RouteMachine::Wanted{now().awake, Route::appDevice(app.id)});
  }
}

bool Engine::wantsApplication(const AppStreamInfo& stream) const {
  if (!filter_.applications.empty()) {
    // With an output named, only what plays there (or on the default, while it stands in); a
    // stream not yet linked to any output plays nowhere, and joins once it is.
    if (!narrowedTo_.empty() && stream.output != narrowedTo_)
      return false;
    return namesApplication(filter_.applications, stream);
  }
  // Everything else the output plays; a stream that is no application's (a loopback's) is
  // neither named nor excluded.
  return !namesApplication(filter_.excludedApplications, stream);
}

void Engine::onStreamReady(OnLoop on, const StreamReady& ready) {
  Route* route = routeOf(ready.id);
  if (!route)
    return;
  // Told again: the server changed the stream's format, so what follows is a new stream.
  if (route->resampler)
    newStream(*route);
  try {
    // The stream's own format, which the server may have chosen differently from the device
    // list's (PipeWire gives its graph's rate).
    route->resampler = std::make_unique<StreamResampler>(ready.rate, ready.channels, route->rate);
  } catch (const Error& error) {
    feed(on, *route, RouteMachine::StreamBroken{now().awake, error.description()});
    return;
  }
  feed(on, *route, RouteMachine::StreamReady{now().awake});
}

void Engine::onStreamFailed(OnLoop on, const StreamFailed& failed) {
  Route* route = routeOf(failed.id);
  if (!route)
    return;
  // Recorded before the machine is fed, because judgeStart() runs after this event and quotes it.
  route->lastFailure = failed.reason;
  feed(on, *route, RouteMachine::StreamFailed{now().awake});
}

void Engine::onStreamEnded(OnLoop, StreamId id) {
  // When this removes the last entry, handle() can tell an ending session that its streams are
  // gone.
  ending_.erase(id);
}

void Engine::onReadable(OnLoop on, StreamId id) {
  Route* route = routeOf(id);
  converted_.clear();
  Reader reader(route ? route->resampler.get() : nullptr, converted_);
  backend_.read(on, id, reader);
  if (!route || converted_.empty())
    return;
  // The moment of the first sample from the device: what the server marked empty before it is
  // not the device heard.
  const std::size_t sound = reader.soundFrom().value_or(0);
  const Micros from = reader.capturedAt().value_or(now().real) -
                      Micros(converted_.size() - sound) * 1'000'000 / route->rate;
  feed(on, *route, RouteMachine::Audio{now().awake, from, reader.soundFrom().has_value()});
  if (events_ && reader.holeFrames() > 0 && gapSource(route->role) && route->timeline.started()) {
    say({.event = "gap",
         .source = gapSource(route->role),
         .sample = placeOf(*route),
         .text = {{"cause", "hole"}},
         .numbers = {{"samples", std::int64_t(std::uint64_t(reader.holeFrames()) * rate_ /
                                              route->resampler->inRate())}}});
  }
  if (session_) {
    feed(on, SessionMachine::Audio{now().awake, route->role == Role::microphone
                                                    ? SessionMachine::Source::microphone
                                                    : SessionMachine::Source::system});
  }
  if (route->timeline.started()) {
    place(*route, converted_, reader.capturedAt(), reader.newClock());
  } else {
    // Kept for the start, as far back as a stream's first audio may reach.
    route->early.push_back({now(), reader.capturedAt(), reader.newClock(), converted_});
    while (route->early.size() > 1 && route->early.front().at.awake < now().awake - earlyKept)
      route->early.pop_front();
  }
  route->resampler->setRateScale(route->timeline.rateScale());
}

void Engine::onTick(OnLoop on) {
  feed(on, ConnectionMachine::Tick{now().awake});
  for (auto& route : routes_)
    feed(on, *route, RouteMachine::Tick{now().awake});
  if (!session_)
    return;
  const auto device = [&](Role role) -> std::string_view {
    const Route* route = routeOf(role);
    return route ? std::string_view(route->machine.device()) : std::string_view();
  };
  const auto connection = connection_.state();
  feed(on, SessionMachine::Tick{now().awake, device(Role::system), device(Role::microphone),
                                connection == ConnectionMachine::State::lost ||
                                    connection == ConnectionMachine::State::retrying});
  if (session_->phase() != SessionMachine::Phase::running)
    return;
  for (auto& route : routes_) {
    const bool streaming = route->machine.state() == RouteMachine::State::ready;
    const Timeline::Placement placement = route->timeline.tick(now(), streaming);
    if (!placement.hold)
      emitPlacement(*route, placement, {},
                    tickSilenceCause(connection_.state(), route->machine.state()));
    tellFarState(*route);
  }
}

// --- What the front asks.

void Engine::onConfigure(OnLoop, Configure& configure) {
  if (session_)
    return;
  front_ = configure.stream;
  configuration_ = configure.configuration;
  filter_ = configure.filter;
  // A rate outside the range fails the start; none given is the usual one.
  if (configuration_.sampleRate >= lowestSampleRate &&
      configuration_.sampleRate <= highestSampleRate)
    rate_ = std::uint32_t(configuration_.sampleRate);
  deliveryFormat_ = AudioFormat(CommonFormat::int16, rate_, 1, true).streamDescription();
  systemFrames_ = FrameGatherer(rate_);
  microphoneFrames_ = FrameGatherer(rate_);
  heardFrames_ = FrameGatherer(rate_);
  mix_ = StreamMix(rate_);
  systemSilence_ = SilenceWatch(2 * rate_);
  microphoneSilence_ = SilenceWatch(2 * rate_);
  if (configuration_.eventsFd >= 0)
    events_ = std::make_unique<EventOutlet>(configuration_.eventsFd);
  // With only named applications, their silence while none plays is no fault of the run's.
  session_.emplace(SessionMachine::Settings{.bothSources = configuration_.captureMicrophone == true,
                                            .watchSystem = !applicationsOnly()});
}

void Engine::onStart(OnLoop on, StartCapture& start) {
  if (!session_) {
    start.done(sessionError(13, "Capture has not been set up"));
    return;
  }
  if (session_->phase() != SessionMachine::Phase::idle) {
    start.done(sessionError(13, "Capture has been started already"));
    return;
  }
  startCompletions_.push_back(std::move(start.done));
  if (configuration_.sampleRate != 0 && std::uint32_t(configuration_.sampleRate) != rate_) {
    completeStart("Cannot deliver audio at " + std::to_string(configuration_.sampleRate) +
                  " Hz: the rate must be from 8000 to 48000");
    return;
  }
  // Losing system audio ends a run that has nothing else; with the microphone beside it, the
  // session's watch decides.
  const bool microphone = microphoneOutput_ != nullptr;
  const bool echo = configuration_.cancelsEcho && microphone && systemOutput_;
  // With the canceller, the microphone (and a reference of its own) is placed at the
  // canceller's rate, so it is converted once: from the device's rate to the canceller's, then,
  // cleaned, to the tool's.
  const std::uint32_t echoRate = echo ? EchoJunction::rate : rate_;
  if (systemOutput_ && !applicationsOnly())
    routes_.push_back(
        std::make_unique<Route>(Role::system, rate_, RouteMachine::Settings{.fatal = !microphone}));
  // The canceller's far end is what the speakers play, the whole output, even when system audio
  // is only some applications.
  if (echo && applicationsOnly())
    routes_.push_back(std::make_unique<Route>(Role::reference, echoRate, RouteMachine::Settings{}));
  if (microphone)
    routes_.push_back(
        std::make_unique<Route>(Role::microphone, echoRate, RouteMachine::Settings{}));
  if (echo) {
    try {
      junction_ = std::make_unique<EchoJunction>();
      if (echoRate != rate_) {
        if (!applicationsOnly())
          toEcho_ = std::make_unique<StreamResampler>(rate_, 1, echoRate);
        fromEcho_ = std::make_unique<StreamResampler>(echoRate, 1, rate_);
        if (heardOutput_)
          heardFromEcho_ = std::make_unique<StreamResampler>(echoRate, 1, rate_);
      }
    } catch (const Error& error) {
      completeStart(error.description());
      return;
    }
  }
  feed(on, ConnectionMachine::Want{now().awake});
  feed(on, SessionMachine::Start{now().awake});
  if (connection_.state() == ConnectionMachine::State::gone)
    feed(on, SessionMachine::Failed{now().awake, connectionFailure_});
}

void Engine::onStop(OnLoop on, StopCapture& stop) {
  // Queued before the session is fed, since the session may complete the stop within this same
  // call. With no session there is nothing to wait for.
  stopCompletions_.push_back(std::move(stop.done));
  if (session_) {
    feed(on, SessionMachine::Stop{now().awake});
  } else {
    for (auto& done : std::exchange(stopCompletions_, {}))
      done(std::nullopt);
  }
}

void Engine::onRelease(OnLoop on) {
  front_ = nullptr;
  systemOutput_ = microphoneOutput_ = heardOutput_ = nullptr;
  if (session_ && session_->live())
    feed(on, SessionMachine::Stop{now().awake});
}

// --- Carrying out.

void Engine::openStream(OnLoop on, Route& route, const std::string& device) {
  const StreamId id = nextStream_++;
  route.stream = id;
  newStream(route);
  StreamRequest request{.device = device, .name = route.name()};
  if (route.role == Role::application)
    request = StreamRequest{.app = route.app, .name = route.name()};
  else if (route.wanted && route.wanted->name == device) {
    request.rate = route.wanted->rate;
    request.channels = route.wanted->channels;
  }
  backend_.openStream(on, id, request);
  sayDevice(route);
}

void Engine::retire(OnLoop on, Route& route) {
  if (route.stream == 0)
    return;
  ending_.insert(route.stream);
  backend_.closeStream(on, std::exchange(route.stream, 0));
  route.resampler.reset();
  newStream(route);
}

void Engine::answerContent(const std::optional<ServerSnapshot>& snapshot, const std::string& why) {
  for (auto& done : std::exchange(contentQueries_, {})) {
    if (!snapshot) {
      done(std::nullopt, sessionError(2, why));
      continue;
    }
    ShareableContent content;
    for (const auto& sink : outputsDefaultFirst(*snapshot))
      content.displays.push_back({sink.name, sink.description});
    for (const auto& app : applicationsPlaying(*snapshot))
      content.applications.push_back({app.processId, app.applicationName, app.binary});
    for (const auto& sink : outputsDefaultFirst(*snapshot)) {
      content.devices.push_back({AudioDevice::Kind::output, sink.name, sink.description,
                                 sink.name == snapshot->defaultSinkName});
    }
    for (const auto& source : inputsDefaultFirst(*snapshot)) {
      content.devices.push_back({AudioDevice::Kind::input, source.name, source.description,
                                 source.name == snapshot->defaultSourceName});
    }
    done(std::move(content), std::nullopt);
  }
}

void Engine::judgeStart(OnLoop on) {
  if (!session_->resolvedOnce())
    return;
  std::vector<RouteAtStart> routes;
  for (const auto& route : routes_) {
    if (route->role == Role::application)
      continue;  // applications come and go; none playing is no fault of the start
    routes.push_back({.state = route->machine.state(),
                      .microphone = route->role == Role::microphone,
                      .device = route->machine.device(),
                      .failure = route->machine.failure(),
                      .lastFailure = route->lastFailure,
                      .heard = route->machine.heard(),
                      .readySince = route->machine.readySince(),
                      .heardFrom = route->machine.heardFrom()});
  }
  const StartVerdict verdict =
      policy::judgeStart(routes, filter_.display.id, lastServerError_, now());
  switch (verdict.kind) {
    case StartVerdict::Kind::waiting:
      return;
    case StartVerdict::Kind::ready:
      feed(on, SessionMachine::RoutesReady{now().awake});
      return;
    case StartVerdict::Kind::refused:
      feed(on, SessionMachine::RouteRefused{now().awake, verdict.why});
      return;
  }
}

void Engine::completeStart(std::optional<std::string> error) {
  // Once a start has been answered the list is empty, so a later call does nothing.
  for (auto& done : std::exchange(startCompletions_, {})) {
    if (error)
      done(sessionError(11, *error));
    else
      done(std::nullopt);
  }
}

void Engine::failRun(const std::string& why) {
  deliverRest();
  StreamOutput* first = systemOutput_ ? systemOutput_ : microphoneOutput_;
  if (front_ && first)
    first->didStopWithError(*front_, sessionError(10, why));
}

void Engine::updateTickPeriod(OnLoop on) {
  TickNeeds needs{.connection = connection_.state()};
  if (session_) {
    needs.session = session_->phase();
    for (const auto& route : routes_) {
      needs.routeBusy = needs.routeBusy || route->machine.state() != RouteMachine::State::ready ||
                        route->timeline.wantsBusyTicks();
    }
    needs.silentMix = applicationsOnly() && mix_.empty();
  }
  const Micros period = tickPeriod(needs);
  if (period != tickPeriod_) {
    tickPeriod_ = period;
    backend_.setTickPeriod(on, period);
  }
}

// --- Audio on its way out.

void Engine::place(Route& route, std::span<const std::int16_t> samples,
                   std::optional<Micros> capturedAt, bool newClock,
                   std::optional<policy::Moment> arrived) {
  // Silence within a stream that runs stands for samples the server lost; before its first
  // audio, or for a move, for the time it had no stream.
  const bool running = !route.timeline.wantsBusyTicks();
  const Timeline::Placement placement = route.timeline.place({.at = arrived.value_or(now()),
                                                              .samples = samples.size(),
                                                              .capturedAt = capturedAt,
                                                              .newClock = newClock});
  if (placement.hold)
    route.held.insert(route.held.end(), samples.begin(), samples.end());
  else
    emitPlacement(route, placement, samples, running && !newClock ? "hole" : "no stream", running);
}

void Engine::newStream(Route& route) {
  route.early.clear();
  // What the last stream still held goes out (or is dropped) as its time line says.
  emitPlacement(route, route.timeline.newStream(), {});
  route.held.clear();
}

void Engine::emitPlacement(Route& route, const Timeline::Placement& placement,
                           std::span<const std::int16_t> chunk, const char* cause, bool byAudio) {
  if (events_ && gapSource(route.role))
    route.report.silence(placeOf(route), placement.silence * rate_ / route.rate, cause, byAudio);
  emitSilence(route, placement.silence);
  if (placement.skip < route.held.size() + chunk.size())
    sayGapEnd(route);
  // The skip counts over the held audio first, then the chunk.
  std::size_t skip = placement.skip;
  if (!route.held.empty()) {
    if (skip < route.held.size())
      emit(route, std::span(route.held).subspan(skip));
    skip -= std::min(skip, route.held.size());
    route.held.clear();
  }
  if (skip < chunk.size())
    emit(route, chunk.subspan(skip));
}

void Engine::emitSilence(Route& route, std::uint64_t samples) {
  if (route.role == Role::application) {
    route.mixed += samples;
    mix_.advance(route.mixKey, route.mixed);
    return;
  }
  const std::size_t piece = route.rate / 50;
  while (samples > 0) {
    const std::size_t n = std::min<std::uint64_t>(samples, piece);
    emit(route, std::span(silence).first(n));
    samples -= n;
  }
}

void Engine::emit(Route& route, std::span<const std::int16_t> samples) {
  switch (route.role) {
    case Role::application:
      mix_.add(route.mixKey, route.mixed, samples);
      route.mixed += samples.size();
      return;
    case Role::system:
      deliver(StreamOutputType::audio, samples);
      // What the speakers play is kept as the reference; the microphone goes out once cleaned,
      // which may be when the output's audio of the same moment comes in.
      if (junction_) {
        tellFarState(route);
        deliverCleaned(junction_->farEnd(toEchoRate(samples)));
        sayEchoPath();
      }
      return;
    case Role::reference:
      if (junction_) {
        tellFarState(route);
        deliverCleaned(junction_->farEnd(samples));
        sayEchoPath();
      }
      return;
    case Role::microphone:
      if (junction_) {
        if (heardOutput_)
          deliverHeard(samples);
        deliverCleaned(junction_->nearEnd(samples));
        sayEchoPath();
      } else
        deliver(StreamOutputType::microphone, samples);
      return;
  }
}

void Engine::tellFarState(const Route& route) {
  if (!junction_ || (route.role != Role::system && route.role != Role::reference))
    return;
  deliverCleaned(junction_->farStreaming(route.machine.state() == RouteMachine::State::ready &&
                                         !route.timeline.stalled()));
}

std::span<const std::int16_t> Engine::toEchoRate(std::span<const std::int16_t> samples) {
  if (!toEcho_)
    return samples;
  atEchoRate_.clear();
  toEcho_->process(samples, atEchoRate_);
  return atEchoRate_;
}

void Engine::deliverCleaned(std::span<const std::int16_t> samples) {
  if (!fromEcho_ || samples.empty()) {
    deliver(StreamOutputType::microphone, samples);
    return;
  }
  fromEchoRate_.clear();
  fromEcho_->process(samples, fromEchoRate_);
  deliver(StreamOutputType::microphone, fromEchoRate_);
}

void Engine::flushMix() {
  if (!applicationsOnly() || !session_ || session_->phase() != SessionMachine::Phase::running)
    return;
  deliver(StreamOutputType::audio, mix_.take(due()));
}

std::uint64_t Engine::due() const {
  // As far as a route's silence goes, so an application's stream that starts is never cut.
  const Micros until = now().real - Timeline::Settings{}.fillLag;
  return until <= clockStart_ ? 0 : std::uint64_t((until - clockStart_) * rate_ / 1'000'000);
}

void Engine::deliverHeard(std::span<const std::int16_t> samples) {
  if (heardFromEcho_) {
    heardAtRate_.clear();
    heardFromEcho_->process(samples, heardAtRate_);
    samples = heardAtRate_;
  }
  heardFrames_.add(samples);
  while (const auto frame = heardFrames_.next())
    deliverFrame(StreamOutputType::heardMicrophone, *frame);
}

void Engine::deliver(StreamOutputType type, std::span<const std::int16_t> samples) {
  const bool system = type == StreamOutputType::audio;
  // The sources' clocks for the events channel: only counted where there is one.
  if (events_) {
    for (const SilenceWatch::Change& change :
         (system ? systemSilence_ : microphoneSilence_).add(samples)) {
      say({.event = change.silent ? "silent" : "sound",
           .source = system ? "system" : "microphone",
           .sample = change.sample});
    }
  }
  FrameGatherer& frames = system ? systemFrames_ : microphoneFrames_;
  frames.add(samples);
  while (const auto frame = frames.next())
    deliverFrame(type, *frame);
}

void Engine::deliverRest() {
  // The microphone that waited for system audio of its moment goes too.
  if (junction_)
    deliverCleaned(junction_->drain());
  deliverFrame(StreamOutputType::audio, systemFrames_.rest());
  deliverFrame(StreamOutputType::microphone, microphoneFrames_.rest());
  deliverFrame(StreamOutputType::heardMicrophone, heardFrames_.rest());
}

void Engine::deliverFrame(StreamOutputType type, std::span<const std::int16_t> frame) {
  StreamOutput* output = type == StreamOutputType::audio        ? systemOutput_
                         : type == StreamOutputType::microphone ? microphoneOutput_
                                                                : heardOutput_;
  if (!output || !front_ || frame.empty())
    return;
  const SampleBuffer buffer = SampleBuffer::borrowing(deliveryFormat_, std::as_bytes(frame));
  output->didOutputSampleBuffer(*front_, buffer, type);
}

// --- The parent's events channel.

void Engine::say(const CaptureEvent& event) {
  events_->put(event);
}

const char* Engine::sourceName(Role role) {
  switch (role) {
    case Role::system:
      return "system";
    case Role::microphone:
      return "microphone";
    case Role::reference:
    case Role::application:
      break;
  }
  return nullptr;
}

std::uint64_t Engine::sampleNow(Role role) const {
  return role == Role::microphone ? microphoneSilence_.position() : systemSilence_.position();
}

const char* Engine::gapSource(Role role) {
  return role == Role::application ? sourceName(Role::system) : sourceName(role);
}

std::uint64_t Engine::placeOf(const Route& route) const {
  return route.role == Role::application ? route.mixed : sampleNow(route.role);
}

void Engine::sayDevice(Route& route) {
  if (!events_ || !sourceName(route.role) || !route.wanted)
    return;
  const DeviceInfo& device = *route.wanted;
  // An output by its own name, as listed, not its monitor's.
  const std::string& name = device.outputName.empty() ? device.name : device.outputName;
  const std::string& named = route.role == Role::microphone ? configuration_.microphoneDevice
                                                            : configuration_.outputDevice;
  const bool isNamed =
      !named.empty() &&
      namesDevice(named, DeviceInfo{.name = name, .description = device.description});
  if (const auto why = route.report.deviceChosen(name, isNamed, !named.empty())) {
    say({.event = "device",
         .source = sourceName(route.role),
         .sample = sampleNow(route.role),
         .text = {{"name", name}, {"description", device.description}, {"why", *why}}});
  }
}

void Engine::sayConnection(Route& route, RouteMachine::State before) {
  if (!events_ || !sourceName(route.role) || !session_ ||
      session_->phase() != SessionMachine::Phase::running)
    return;
  if (const auto change = route.report.stateChanged(before, route.machine.state())) {
    say({.event = *change == SourceReport::Connection::back ? "back" : "reconnecting",
         .source = sourceName(route.role),
         .sample = sampleNow(route.role)});
  }
}

void Engine::sayGapEnd(Route& route) {
  if (!events_)
    return;
  if (const auto gap = route.report.audio()) {
    say({.event = "gap",
         .source = gapSource(route.role),
         .sample = gap->from,
         .text = {{"cause", gap->cause}},
         .numbers = {{"samples", std::int64_t(gap->samples)}}});
  }
}

void Engine::sayEchoPath() {
  if (!events_)
    return;
  const std::optional<int> delay = junction_->echoDelayMs();
  // Said when first found, and again when the echo's path has moved by a frame or more.
  if (!delay || (echoDelaySaid_ && std::abs(*delay - *echoDelaySaid_) < 10))
    return;
  echoDelaySaid_ = delay;
  say({.event = "echo-path",
       .source = "microphone",
       .sample = microphoneSilence_.position(),
       .numbers = {{"delay_ms", *delay}}});
}

Route* Engine::routeOf(Role role) {
  // Returns the first match, which suits roles held by one route; applications can have several
  // and are found by stream id.
  for (auto& route : routes_) {
    if (route->role == role)
      return route.get();
  }
  return nullptr;
}

Route* Engine::routeOf(StreamId id) {
  // Routes without a stream carry id 0, so looking it up would match one of them by mistake.
  if (id == 0)
    return nullptr;
  for (auto& route : routes_) {
    if (route->stream == id)
      return route.get();
  }
  return nullptr;
}

}  // namespace quillmere::engine
