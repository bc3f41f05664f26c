#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/pulse/pulse_loop.h"
#include "platform/pulse/server_snapshot.h"

namespace quillmere::pulse {

inline constexpr const char* errorDomain = "SoundServer";

// The connection to the user's sound server: a libpulse context on a threaded main loop that can
// be replaced by a new one when the server goes away and comes back. It never starts a server.
class ServerConnection {
 public:
  // Told what happens to the server, on the loop's thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    // An output or input came or went, or a default changed.
    virtual void onDevicesChanged() = 0;
    // The live context failed or was terminated; `reason` says why ("Connection terminated").
    virtual void onConnectionLost(const std::string& reason) = 0;
    // A new context is ready after a loss.
    virtual void onReconnected() = 0;
  };

  // Connects and waits until the server answers. Throws Error "Could not connect to the sound
  // server: <reason>".
  static std::shared_ptr<ServerConnection> connect();
  // Off the loop's thread, after the listener has been cleared.
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  PulseLoop& loop() { return *loop_; }
  // With the lock held: the live context, or null while the connection is lost.
  pa_context* context() { return context_; }
  // With the lock held: the live context's last error as text.
  std::string lastError();

  // Off the loop's thread, with the lock held: what the server offers now. Throws Error.
  ServerSnapshot snapshot();
  // On the loop's thread: asks for a snapshot. False, and no call, while the connection is lost;
  // else `done` is called once on the loop's thread, with the snapshot or with nothing when the
  // server refused or went away.
  bool requestSnapshot(std::function<void(std::optional<ServerSnapshot>)> done);

  // With the lock held: from now on `listener` hears of device changes and losses (null: nobody
  // does), and the connection subscribes to the server's device events.
  void setListener(Listener* listener);
  // On the loop's thread while the connection is lost: starts one attempt at a new context
  // unless one is under way. A new context that gets ready is announced by onReconnected.
  void reconnect();
  bool reconnecting() const { return pending_ != nullptr; }

  // On the loop's thread or with the lock held: a stream whose callbacks are cleared goes to be
  // released off the loop's thread.
  void release(pa_stream* stream);

 private:
  struct SnapshotQuery;

  ServerConnection();
  pa_context* newContext();
  void onContextState(pa_context* context);
  void subscribe();
  void releaseContext(pa_context* context);
  void forgetQueries();

  std::unique_ptr<PulseLoop> loop_;
  pa_context* context_ = nullptr;  // live
  pa_context* pending_ = nullptr;  // connecting after a loss
  Listener* listener_ = nullptr;
  std::vector<std::shared_ptr<SnapshotQuery>> queries_;  // answers still awaited
  // libpulse objects are released here, off the loop's thread. Declared after the loop, so it
  // is closed before the loop stops.
  SerialQueue reaper_{"org.quillmere.pulse-release"};
};

}  // namespace quillmere::pulse
