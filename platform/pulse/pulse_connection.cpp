/*
 * Opens a client connection to the sound server and turns libpulse's asynchronous queries into
 * blocking calls that return plain structs. connect() hands out a connection only once its context
 * is ready. Each query then starts an operation, sleeps in await() while the loop's thread fills a
 * struct on the caller's stack, and returns the result. Callbacks and callers meet through the
 * loop's lock and its signal, so queries need the lock held and must run off the loop's thread.
 */
#include "platform/pulse/pulse_connection.h"

namespace quillmere::pulse {

namespace {

Error connectError(const std::string& why) {
  return Error(errorDomain, 1, "Could not connect to the sound server: " + why);
}

void onContextState(pa_context*, void* userdata) {
  static_cast<PulseConnection*>(userdata)->signal();
}

template <typename Info>
DeviceInfo deviceFrom(const Info& info) {
  DeviceInfo device;
  // libpulse may leave these strings null, which std::string cannot be built from; a device
  // without a description shows its name instead. The copies matter because the info is valid only
  // during the callback.
  device.name = info.name ? info.name : "";
  device.description = info.description ? info.description : device.name;
  device.sampleSpec = info.sample_spec;
  device.channelMap = info.channel_map;
  return device;
}

}  // namespace

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_) {
  pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
  pa_threaded_mainloop_unlock(loop_);
}

PulseConnection::PulseConnection() = default;

std::shared_ptr<PulseConnection> PulseConnection::connect() {
  std::shared_ptr<PulseConnection> connection(new PulseConnection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (!connection->loop_)
    throw connectError("cannot create the client's main loop");
  pa_threaded_mainloop_set_name(connection->loop_, "quillmere-pulse");
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Quillmere");
  if (!connection->context_)
    throw connectError("cannot create a client context");
  // Set before the loop's thread starts, so no lock is needed yet and no state change goes
  // unsignalled.
  pa_context_set_state_callback(connection->context_, onContextState, connection.get());

  // Never start a server: the tool captures what the user's own server plays, or nothing.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    throw connectError(connection->lastError());
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    throw connectError("cannot start the client's main loop");
  }
  // Declared after the connection, so when a throw below unwinds, the lock is released before the
  // destructor stops the loop, which must not be done with the lock held.
  Lock lock(*connection);
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(connection->context_);
    if (state == PA_CONTEXT_READY)
      break;
    if (!PA_CONTEXT_IS_GOOD(state))
      throw connectError(connection->lastError());
    connection->wait();
  }
  return connection;
}

PulseConnection::~PulseConnection() {
  // Once the thread has stopped, the context can be taken down without the lock. The loop is freed
  // last because the context uses its API until it is released. Both checks let a half-built
  // connection from connect() be destroyed.
  if (loop_)
    pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_)
    pa_threaded_mainloop_free(loop_);
}

std::string PulseConnection::lastError() {
  return pa_strerror(pa_context_errno(context_));
}

void PulseConnection::await(pa_operation* operation, const char* what) {
  if (!operation)
    throw Error(errorDomain, 2, std::string(what) + ": " + lastError());
  // A wake-up proves nothing by itself: list callbacks signal for every entry and the context for
  // every state change, so the operation's state is checked again each time.
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
    wait();
  // Read before the unref, which may free the operation. An operation cancelled by a lost
  // connection ends here as not done.
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  if (!done)
    throw Error(errorDomain, 2, std::string(what) + ": " + lastError());
}

ServerInfo PulseConnection::serverInfo() {
  struct Query {
    PulseConnection* connection;
    ServerInfo info;
  } query{this, {}};
  // The query may live on the stack because await() does not return while the operation can still
  // call back.
  await(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* userdata) {
              auto* q = static_cast<Query*>(userdata);
              if (info && info->default_sink_name)
                q->info.defaultSinkName = info->default_sink_name;
              if (info && info->default_source_name) {
                q->info.defaultSourceName = info->default_source_name;
              }
              q->connection->signal();
            },
            &query),
        "Could not ask the sound server for its defaults");
  return query.info;
}

namespace {

// Collects what a list query of libpulse reports, one info at a time, until its end.
template <typename Info>
struct ListQuery {
  PulseConnection* connection;
  std::vector<DeviceInfo> devices;
  DeviceInfo (*describe)(const Info&);

  // Called once per device with eol at zero, then a last time with eol set and no info: two sinks
  // make three calls and two entries.
  static void onInfo(pa_context*, const Info* info, int eol, void* userdata) {
    auto* query = static_cast<ListQuery*>(userdata);
    if (!eol && info)
      query->devices.push_back(query->describe(*info));
    query->connection->signal();
  }
};

DeviceInfo describeSink(const pa_sink_info& info) {
  DeviceInfo device = deviceFrom(info);
  device.monitorSourceName = info.monitor_source_name ? info.monitor_source_name : "";
  return device;
}

DeviceInfo describeSource(const pa_source_info& info) {
  DeviceInfo device = deviceFrom(info);
  // A real input has no sink behind it, which libpulse reports as the invalid index.
  device.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return device;
}

}  // namespace

std::vector<DeviceInfo> PulseConnection::sinks() {
  ListQuery<pa_sink_info> query{this, {}, describeSink};
  await(pa_context_get_sink_info_list(context_, ListQuery<pa_sink_info>::onInfo, &query),
        "Could not list the sound server's outputs");
  // A member of a local is not moved implicitly; without the move the list would be copied.
  return std::move(query.devices);
}

std::vector<DeviceInfo> PulseConnection::sources() {
  ListQuery<pa_source_info> query{this, {}, describeSource};
  await(pa_context_get_source_info_list(context_, ListQuery<pa_source_info>::onInfo, &query),
        "Could not list the sound server's inputs");
  return std::move(query.devices);
}

}  // namespace quillmere::pulse
