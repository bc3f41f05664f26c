#pragma once

#include <pulse/pulseaudio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/engine/backend.h"
#include "capture/pulse/pulse_loop.h"

namespace quillmere::pulse {

// The capture engine's backend on libpulse: PulseAudio, or PipeWire through its PulseAudio
// server. The only code that includes libpulse. It turns the context's and the streams' states,
// device events and audio into the engine's events, and carries out what the engine asks; it
// decides nothing. Everything but start(), post(), call() and shutdown() runs on the loop's
// thread, and so do its callbacks.
class PulseBackend final : public engine::Backend, private engine::LoopThread {
 public:
  PulseBackend();
  ~PulseBackend() override;

  void start(engine::BackendEvents& events) override;
  void post(std::function<void(OnLoop)> work) override;
  void call(std::function<void(OnLoop)> work) override;
  void shutdown() override;
  Micros now() const override;

  void setTickPeriod(OnLoop on, Micros period) override;
  void connect(OnLoop on) override;
  void subscribe(OnLoop on) override;
  void requestSnapshot(OnLoop on) override;
  void openStream(OnLoop on, engine::StreamId id, const engine::StreamRequest& request) override;
  void closeStream(OnLoop on, engine::StreamId id) override;
  void read(OnLoop on, engine::StreamId id, engine::ChunkSink& sink) override;

 private:
  struct Stream;
  struct Snapshot;

  void tell(engine::BackendEvent event);
  void onContextState(pa_context* context);
  void onStreamState(Stream& stream);
  // The answer to a stream's first timing request: its audio can be read now.
  void onFirstTiming(pa_stream* stream, bool answered);
  void releaseContext(pa_context* context);
  // Lets go of a stream whose server side is gone or never was; `ended`: tell StreamEnded.
  void forget(engine::StreamId id);
  void letGoOfEverything();

  std::unique_ptr<PulseLoop> loop_;
  // Everything below: on the loop's thread only.
  engine::BackendEvents* events_ = nullptr;
  std::unique_ptr<LoopTimer> ticker_;
  pa_context* context_ = nullptr;  // live
  pa_context* pending_ = nullptr;  // a connection under way
  std::map<engine::StreamId, std::unique_ptr<Stream>> streams_;
  std::vector<std::unique_ptr<Snapshot>> snapshots_;  // answers still awaited
  // The channel layouts of the devices last seen, so a stream asks for its device's own.
  std::map<std::string, pa_channel_map> channelMaps_;
  bool coarseReports_ = false;  // the server is pipewire-pulse
};

}  // namespace quillmere::pulse
