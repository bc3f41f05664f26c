#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace quillmere::pulse {

inline constexpr const char* errorDomain = "SoundServer";

// Facts about one sink or source of the server.
struct DeviceInfo {
  std::string name;
  std::string description;
  std::string monitorSourceName;  // sinks only
  bool isMonitor = false;         // sources only: the monitor of a sink
  pa_sample_spec sampleSpec{};
  pa_channel_map channelMap{};
};

struct ServerInfo {
  std::string defaultSinkName;
  std::string defaultSourceName;
};

// A connection to the user's sound server on a threaded main loop. libpulse calls back on the
// loop's thread; every other thread takes the loop's lock (Lock) before touching libpulse.
class PulseConnection {
 public:
  // Connects without ever starting a server. Throws Error "Could not connect to the sound
  // server: <reason>".
  static std::shared_ptr<PulseConnection> connect();
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Holds the main loop's lock for its scope.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() { return context_; }
  pa_threaded_mainloop* loop() { return loop_; }
  // With the lock held: sleeps until a callback signals the loop.
  void wait() { pa_threaded_mainloop_wait(loop_); }
  // From a callback on the loop's thread: wakes whoever waits.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // The context's last error as text.
  std::string lastError();

  // Queries, with the lock held; they wait for the server's answer. Throw Error on failure.
  ServerInfo serverInfo();
  std::vector<DeviceInfo> sinks();
  std::vector<DeviceInfo> sources();

 private:
  PulseConnection();
  // With the lock held: waits for the operation to finish, then releases it.
  void await(pa_operation* operation, const char* what);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace quillmere::pulse
