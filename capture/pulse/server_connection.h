#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/policy/connection_machine.h"
#include "capture/policy/server_snapshot.h"
#include "capture/pulse/pulse_loop.h"
#include "capture/pulse/record_stream.h"
#include "util/error.h"

namespace quillmere::pulse {

inline constexpr const char* errorDomain = "SoundServer";

// The connection to the user's sound server: a libpulse context on a threaded main loop, made
// again when the server goes away and comes back (ConnectionMachine says when), and the record
// streams it still owes the server an end for. It never starts a server. Everything but open()
// and whenConnected() runs on the loop's thread.
class ServerConnection {
 public:
  // Told what happens to the server.
  class Listener {
   public:
    virtual ~Listener() = default;
    // An output or input came or went, or a default changed: look again.
    virtual void onDevicesChanged(OnLoop on) = 0;
    // The live context is gone, and every stream with it; a new one is being tried.
    virtual void onConnectionLost(OnLoop on) = 0;
    // A new context is ready after a loss, and subscribed.
    virtual void onReconnected(OnLoop on) = 0;
    // The server stayed away too long: "Lost the sound server: <reason>".
    virtual void onConnectionGone(OnLoop on, const Error& error) = 0;
  };

  // Starts a loop and the first connection; never waits for it. Throws Error when the loop
  // cannot start.
  static std::shared_ptr<ServerConnection> open();
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  PulseLoop& loop() { return *loop_; }
  // From any thread: `done` runs on the loop's thread once the first connection is ready (with
  // nothing) or has failed (with "Could not connect to the sound server: <reason>"); at once
  // when that is already known.
  void whenConnected(std::function<void(OnLoop, std::optional<Error>)> done);

  ConnectionMachine::State state(OnLoop) const { return machine_.state(); }
  // The live context, or null while there is none.
  pa_context* context(OnLoop) { return context_; }
  std::string lastError(OnLoop);

  // Asks what the server offers now, after every device event it has sent so far. False, and
  // no call, without a live context; else `done` is called once, with the snapshot, or with
  // nothing when the server refused or went away.
  bool requestSnapshot(OnLoop on, std::function<void(OnLoop, std::optional<ServerSnapshot>)> done);

  // Whoever hears of the server from now on (null: nobody).
  void setListener(OnLoop, Listener* listener) { listener_ = listener; }

  // Takes a stream nobody wants any more and sees it ended on the server.
  void retire(OnLoop on, std::unique_ptr<RecordStream> stream);
  // Streams the server may still hold for this tool that nobody wants.
  std::size_t retiring(OnLoop) const { return retiring_.size(); }
  // `done` once no such stream is left (at once if none is).
  void whenRetired(OnLoop on, std::function<void(OnLoop)> done);

 private:
  struct SnapshotQuery;

  ServerConnection();
  void connect(OnLoop on);
  pa_context* newContext(OnLoop on);
  void onContextState(OnLoop on, pa_context* context);
  void apply(OnLoop on, const ConnectionMachine::Actions& actions);
  void subscribe(OnLoop on);
  void releaseContext(OnLoop on, pa_context* context);
  void forgetQueries(OnLoop on);
  void onTick(OnLoop on);
  void settleRetired(OnLoop on);

  std::unique_ptr<PulseLoop> loop_;
  // Everything below: on the loop's thread only.
  ConnectionMachine machine_;
  pa_context* context_ = nullptr;  // live
  pa_context* pending_ = nullptr;  // the first one, or an attempt after a loss
  bool everConnected_ = false;
  std::optional<Error> firstFailure_;
  std::vector<std::function<void(OnLoop, std::optional<Error>)>> connectedWaiters_;
  std::unique_ptr<LoopTimer> retryTimer_;  // runs while the connection is lost
  Listener* listener_ = nullptr;
  std::vector<std::shared_ptr<SnapshotQuery>> queries_;  // answers still awaited
  std::vector<std::unique_ptr<RecordStream>> retiring_;
  std::vector<std::function<void(OnLoop)>> retiredWaiters_;
};

}  // namespace quillmere::pulse
