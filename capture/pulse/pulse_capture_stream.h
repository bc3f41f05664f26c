#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/api/capture.h"
#include "capture/pulse/pulse_loop.h"
#include "capture/pulse/record_route.h"
#include "capture/pulse/server_connection.h"
#include "dsp/echo_junction.h"

namespace quillmere::pulse {

// A capture stream on the sound server that lives through a desktop session: one route per
// captured source, each following the device it wants (system audio: the default output's
// monitor; the microphone: the default input that is not a monitor) through switches, devices
// that come and go and a server that restarts. Every source starts at one instant and keeps
// the wall clock's pace; what could not be captured is silence of its length. A failure it
// cannot recover from ends every stream on the server, then is told once to the first output
// (didStopWithError), after the audio before it.
//
// Its calls may come from any thread; they are carried out on the loop's thread, which owns
// everything the stream holds.
class PulseCaptureStream final : public CaptureStream,
                                 private RecordRoute::Owner,
                                 private ServerConnection::Listener,
                                 public std::enable_shared_from_this<PulseCaptureStream> {
 public:
  // Without a connection the stream reports `unreachable` when it is used.
  PulseCaptureStream(std::shared_ptr<ServerConnection> connection, std::optional<Error> unreachable,
                     Display display, const StreamConfiguration& configuration);
  ~PulseCaptureStream() override;

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       SerialQueue& queue) override;
  void startCapture(CaptureCompletion completion) override;
  void stopCapture(CaptureCompletion completion) override;

 private:
  enum class Phase { idle, starting, running, ending, ended };

  void start(OnLoop on, CaptureCompletion completion);
  // The microphone through the echo canceller, with system audio as its reference.
  void joinForEchoCancellation(OnLoop on);
  void stop(OnLoop on, CaptureCompletion completion);
  void teardown(OnLoop on);

  void onRouteChanged(OnLoop on, RecordRoute& route, const RouteMachine::Actions& actions) override;
  void onDevicesChanged(OnLoop on) override;
  void onConnectionLost(OnLoop on) override;
  void onReconnected(OnLoop on) override;
  void onConnectionGone(OnLoop on, const Error& error) override;

  // Asks the server what it offers; answers that cross are coalesced into one more look.
  void resolve(OnLoop on);
  void onSnapshot(OnLoop on, std::optional<ServerSnapshot> snapshot);
  // While starting: done once every route records, failed once one cannot.
  void checkStart(OnLoop on);
  void finishStart(OnLoop on, std::optional<Error> failure);
  // Capture cannot go on: every stream ends on the server, then the first output hears why.
  void fail(OnLoop on, Error error);
  // Ends every route's stream and calls `then` once the server holds none of them (or has not
  // answered in a while).
  void endStreams(OnLoop on, std::function<void(OnLoop)> then);
  void onTick(OnLoop on);
  void updateTickPeriod(OnLoop on);

  std::shared_ptr<ServerConnection> connection_;
  std::optional<Error> unreachable_;
  const Display display_;
  const StreamConfiguration configuration_;

  // On the loop's thread only.
  std::vector<std::shared_ptr<RecordRoute>> routes_;
  Phase phase_ = Phase::idle;
  CaptureCompletion startCompletion_;
  bool resolving_ = false;
  bool resolveAgain_ = false;
  bool resolvedOnce_ = false;
  std::unique_ptr<LoopTimer> ticker_;
  std::function<void(OnLoop)> afterEnding_;
  Micros endingSince_ = 0;
  // Where the two sources meet when the microphone's echo is taken out.
  std::shared_ptr<EchoJunction> echoJunction_;
};

}  // namespace quillmere::pulse
