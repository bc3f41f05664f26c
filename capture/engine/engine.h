#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "capture/api/capture.h"
#include "capture/engine/backend.h"
#include "capture/engine/route.h"
#include "capture/policy/connection_machine.h"
#include "capture/policy/session_machine.h"
#include "capture/policy/snapshot_query.h"
#include "dsp/frame_gatherer.h"
#include "dsp/silence_watch.h"
#include "dsp/stream_mix.h"
#include "io/event_outlet.h"

namespace quillmere {
class EchoJunction;
}

namespace quillmere::engine {

// --- What the front (the capture service and its stream, on the recorder's threads) asks.

struct ContentQuery {
  ShareableContentCompletion done;
};
struct Configure {
  CaptureStream* stream;  // the front object buffers are delivered as coming from
  ContentFilter filter;
  StreamConfiguration configuration;
};
struct AddOutput {
  StreamOutputType type;
  StreamOutput* output;
};
struct StartCapture {
  CaptureCompletion done;
};
struct StopCapture {
  CaptureCompletion done;
};
// The stream object is let go: nothing reaches its outputs from now on.
struct Release {};

using FrontEvent =
    std::variant<ContentQuery, Configure, AddOutput, StartCapture, StopCapture, Release>;
using Event = std::variant<BackendEvent, FrontEvent>;

// The capture service's heart, on the loop's thread, for any backend: the connection, the look
// at the server, one capture session and its routes (one per source, or, when system audio is
// only what named applications play, one per application stream, mixed), each route's time line
// and resampler, the delivery of placed audio to the outputs, and what the parent's events
// channel is told. Events go into one queue and are handled one at a time, each whole: an event
// told while another is handled (a backend may call back from inside an operation) waits its
// turn, so no transition ever runs inside another. The machines hold every decision; what lives
// here beside them is data (buffers, handles, completions).
class Engine final : public BackendEvents {
 public:
  explicit Engine(Backend& backend);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // On the loop's thread.
  void tell(OnLoop on, BackendEvent event) override;
  void ask(OnLoop on, FrontEvent event);

  // For tests: the machines as they stand.
  const policy::ConnectionMachine& connection() const { return connection_; }
  const policy::SessionMachine* session() const { return session_ ? &*session_ : nullptr; }
  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

 private:
  class Reader;

  void post(OnLoop on, Event event);
  void handle(OnLoop on, Event& event);
  void handleBackend(OnLoop on, BackendEvent& event);
  void handleFront(OnLoop on, FrontEvent& event);

  // The moment of the event being handled (taken once per event).
  policy::Moment now() const { return now_; }
  void advanceClock();

  // Feeding the machines: each event goes into one list, and is handled and its actions carried
  // out (which may feed other machines) one at a time, in order.
  struct RouteEvent {
    Route* route;
    policy::RouteMachine::Event event;
  };
  using MachineEvent = std::variant<policy::ConnectionMachine::Event, policy::SnapshotQuery::Event,
                                    policy::SessionMachine::Event, RouteEvent>;
  void feed(OnLoop on, const policy::ConnectionMachine::Event& event);
  void feed(OnLoop on, const policy::SnapshotQuery::Event& event);
  void feed(OnLoop on, const policy::SessionMachine::Event& event);
  void feed(OnLoop on, Route& route, const policy::RouteMachine::Event& event);
  void enqueue(OnLoop on, MachineEvent event);
  void carryOut(OnLoop on, const policy::ConnectionMachine::Event& event);
  void carryOut(OnLoop on, const policy::SnapshotQuery::Event& event);
  void carryOut(OnLoop on, const policy::SessionMachine::Event& event);
  void carryOut(OnLoop on, Route& route, const policy::RouteMachine::Event& event);

  void onSnapshot(OnLoop on, SnapshotAnswer& answer);
  // Application routes for the named applications' streams that play now, and none for those
  // that went.
  void followApplications(OnLoop on, const policy::ServerSnapshot& snapshot);
  void onStreamReady(OnLoop on, const StreamReady& ready);
  void onStreamFailed(OnLoop on, const StreamFailed& failed);
  void onStreamEnded(OnLoop on, StreamId id);
  void onReadable(OnLoop on, StreamId id);
  void onTick(OnLoop on);
  void onConfigure(OnLoop on, Configure& configure);
  void onStart(OnLoop on, StartCapture& start);
  void onStop(OnLoop on, StopCapture& stop);
  void onRelease(OnLoop on);

  void openStream(OnLoop on, Route& route, const std::string& device);
  void retire(OnLoop on, Route& route);
  void answerContent(const std::optional<policy::ServerSnapshot>& snapshot, const std::string& why);
  // While starting: whether every route records, or one cannot.
  void judgeStart(OnLoop on);
  void completeStart(std::optional<std::string> error);
  void failRun(const std::string& why);
  void updateTickPeriod(OnLoop on);

  // Audio on its way out.
  // `arrived`: when it came, if not now (audio kept for the start).
  void place(Route& route, std::span<const std::int16_t> samples, std::optional<Micros> capturedAt,
             bool newClock, std::optional<policy::Moment> arrived = std::nullopt);
  void newStream(Route& route);
  // `cause`: what the placement's silence stands for, for the events channel; `byAudio`: the
  // stream's own audio placed it.
  void emitPlacement(Route& route, const policy::Timeline::Placement& placement,
                     std::span<const std::int16_t> chunk, const char* cause = "no stream",
                     bool byAudio = false);
  void emitSilence(Route& route, std::uint64_t samples);
  void emit(Route& route, std::span<const std::int16_t> samples);
  // With the echo canceller at a rate of its own: system audio brought to it for the reference,
  // and the cleaned microphone brought back from it (each as it stands when the rates are one).
  std::span<const std::int16_t> toEchoRate(std::span<const std::int16_t> samples);
  // The canceller's far end, system audio or the reference, told whether it streams: the
  // microphone waits for it only then.
  void tellFarState(const Route& route);
  void deliverCleaned(std::span<const std::int16_t> samples);
  // The microphone as it came, beside the cleaned one, when asked for (at the tool's rate).
  void deliverHeard(std::span<const std::int16_t> samples);
  // Out in frames of 10 to 50 ms, whatever sizes the audio came in.
  void deliver(StreamOutputType type, std::span<const std::int16_t> samples);
  void deliverFrame(StreamOutputType type, std::span<const std::int16_t> frame);
  // At the run's end: what each source still held, however short.
  void deliverRest();
  // The applications' mix, out as far as every application route has come (or, with none, as
  // far as real time less the silence's lag).
  void flushMix();
  std::uint64_t due() const;

  // The parent's events channel, when it asked for one: each event goes out as it happens, by
  // the sample on its source's clock (what that source has delivered so far).
  // Only with a channel: the callers ask first, so nothing is made for nobody.
  void say(const CaptureEvent& event);
  static const char* sourceName(Role role);
  std::uint64_t sampleNow(Role role) const;
  // Which source a route's gaps are told on, and where on it the route stands: an application's
  // stream is system audio, at its place in the mix.
  static const char* gapSource(Role role);
  std::uint64_t placeOf(const Route& route) const;
  void sayDevice(Route& route);
  void sayConnection(Route& route, policy::RouteMachine::State before);
  void sayGapEnd(Route& route);
  void sayEchoPath();
  // System audio is a mix of applications' streams: the named ones, or all but the excluded.
  bool applicationsOnly() const {
    return !filter_.applications.empty() || !filter_.excludedApplications.empty();
  }
  bool wantsApplication(const policy::AppStreamInfo& stream) const;
  Route* routeOf(Role role);
  Route* routeOf(StreamId id);

  Backend& backend_;
  policy::Moment now_;
  Micros lastReal_ = 0;
  Micros tickPeriod_ = -1;

  std::deque<Event> queue_;
  bool handling_ = false;
  std::deque<MachineEvent> machineEvents_;
  bool draining_ = false;
  bool lookWanted_ = false;  // by the event being handled

  policy::ConnectionMachine connection_;
  policy::SnapshotQuery snapshotQuery_;
  std::optional<policy::SessionMachine> session_;
  std::vector<std::unique_ptr<Route>> routes_;

  // Data beside the machines.
  std::vector<ShareableContentCompletion> contentQueries_;
  CaptureStream* front_ = nullptr;  // null once let go
  StreamConfiguration configuration_;
  ContentFilter filter_;
  std::string narrowedTo_;  // with --app and an output named: the output whose streams count
  StreamOutput* systemOutput_ = nullptr;  // null once let go
  StreamOutput* microphoneOutput_ = nullptr;
  StreamOutput* heardOutput_ = nullptr;  // the microphone before its echo is taken out
  Micros clockStart_ = 0;                // the one instant, once capture runs
  StreamMix mix_;
  int nextMixKey_ = 1;
  std::string connectionFailure_;  // why the server could not be reached, once it is gone
  std::vector<CaptureCompletion> startCompletions_;
  std::vector<CaptureCompletion> stopCompletions_;
  StreamId nextStream_ = 1;
  std::set<StreamId> ending_;  // closed, and not yet ended by the server
  std::unique_ptr<EchoJunction> junction_;
  std::unique_ptr<StreamResampler> toEcho_, fromEcho_, heardFromEcho_;  // null while rates are one
  std::vector<std::int16_t> atEchoRate_, fromEchoRate_, heardAtRate_;
  std::uint32_t rate_;  // of every sample delivered
  StreamBasicDescription deliveryFormat_;
  std::unique_ptr<EventOutlet> events_;
  SilenceWatch systemSilence_, microphoneSilence_;
  std::optional<int> echoDelaySaid_;
  FrameGatherer systemFrames_;
  FrameGatherer microphoneFrames_;
  FrameGatherer heardFrames_;
  std::vector<std::int16_t> converted_;  // one read's audio, kept between reads
  std::string lastServerError_;
};

}  // namespace quillmere::engine
