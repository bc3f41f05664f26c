/*
 * Keeps a libpulse context to the sound server on a threaded loop, asks it which devices exist,
 * and replaces it after a loss. connect() waits for the first context; later ones start in
 * reconnect() as `pending_` and become `context_` once ready. State changes arrive in
 * onContextState, which promotes a pending context or, on a loss, ends the open snapshot queries,
 * hands the context to the reaper and tells the listener. The context pointers, the listener and
 * the query list are shared by the loop's thread and its callers, so the loop's lock guards them.
 */
#include "platform/pulse/server_connection.h"

#include <algorithm>

#include "platform/error.h"

namespace quillmere::pulse {

namespace {

Error connectError(const std::string& why) {
  return Error(errorDomain, 1, "Could not connect to the sound server: " + why);
}

// Sink and source infos share these field names, so one template serves both. A null name becomes
// an empty string, and a null description falls back to the name.
template <typename Info>
DeviceInfo deviceFrom(const Info& info) {
  DeviceInfo device;
  device.name = info.name ? info.name : "";
  device.description = info.description ? info.description : device.name;
  device.sampleFormat = info.sample_spec;
  device.channelMap = info.channel_map;
  return device;
}

}  // namespace

// One snapshot on its way: three answers from the server, in any order.
struct ServerConnection::SnapshotQuery : std::enable_shared_from_this<SnapshotQuery> {
  ServerConnection* connection = nullptr;
  std::function<void(std::optional<ServerSnapshot>)> done;
  ServerSnapshot snapshot;
  int awaited = 3;
  bool failed = false;

  // Called once for each of the three requests, so `awaited` goes 3, 2, 1, 0 and the last answer
  // finishes the query, whichever request it belongs to. A failure only marks the query; it does
  // not cut the wait short.
  void answered() {
    if (--awaited > 0)
      return;
    finish();
  }
  // Removes the query from the connection's list and calls back once.
  void finish() {
    // The list may hold the last reference, so erasing the query could destroy it while this
    // method still uses its members.
    const auto self = shared_from_this();
    auto& queries = connection->queries_;
    queries.erase(std::remove(queries.begin(), queries.end(), self), queries.end());
    // Moved out before the call, so a second finish() would find nothing to call.
    auto callback = std::move(done);
    done = nullptr;
    if (callback)
      callback(failed ? std::nullopt : std::optional<ServerSnapshot>(std::move(snapshot)));
  }
};

ServerConnection::ServerConnection() : loop_(std::make_unique<PulseLoop>()) {}

std::shared_ptr<ServerConnection> ServerConnection::connect() {
  // Made before the lock, so that when something below throws, the lock is given up before the
  // destructor runs, which takes it again and then closes the reaper.
  std::shared_ptr<ServerConnection> connection(new ServerConnection());
  PulseLoop::Lock lock(connection->loop());
  pa_context* context = connection->newContext();
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string why = pa_strerror(pa_context_errno(context));
    connection->releaseContext(context);
    throw connectError(why);
  }
  for (;;) {
    // The state is read before each wait, so a change that has already happened is not waited for.
    // `context_` and `pending_` are both still null here, so onContextState does nothing but
    // signal the loop.
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY)
      break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      const std::string why = pa_strerror(pa_context_errno(context));
      connection->releaseContext(context);
      throw connectError(why);
    }
    connection->loop().wait();
  }
  connection->context_ = context;
  return connection;
}

ServerConnection::~ServerConnection() {
  {
    PulseLoop::Lock lock(*loop_);
    // Queries still open are dropped without their `done` being called, and no listener hears of
    // the disconnects below.
    listener_ = nullptr;
    queries_.clear();
    for (pa_context* context : {context_, pending_}) {
      if (context)
        releaseContext(context);
    }
    context_ = pending_ = nullptr;
  }
  // Outside the lock's scope, because the queued releases take that lock to do their work.
  reaper_.close();
}

pa_context* ServerConnection::newContext() {
  pa_context* context = pa_context_new(loop_->api(), "Quillmere");
  if (!context)
    throw connectError("cannot create a client context");
  pa_context_set_state_callback(
      context,
      [](pa_context* c, void* userdata) {
        static_cast<ServerConnection*>(userdata)->onContextState(c);
      },
      this);
  return context;
}

void ServerConnection::releaseContext(pa_context* context) {
  // The callbacks go first: disconnecting changes the context's state, which would otherwise call
  // onContextState again from in here.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  // Never unreferenced on the loop's own thread: the reaper takes the lock elsewhere.
  reaper_.dispatch([this, context] {
    PulseLoop::Lock lock(*loop_);
    pa_context_unref(context);
  });
}

void ServerConnection::release(pa_stream* stream) {
  reaper_.dispatch([this, stream] {
    PulseLoop::Lock lock(*loop_);
    pa_stream_unref(stream);
  });
}

void ServerConnection::forgetQueries() {
  // Their answers will never come: libpulse cancels the operations of a context that ends.
  const auto queries = queries_;
  // Walks the copy, because finish() erases each query from `queries_`.
  for (auto& query : queries) {
    query->failed = true;
    query->finish();
  }
}

void ServerConnection::onContextState(pa_context* context) {
  const pa_context_state_t state = pa_context_get_state(context);
  if (context == pending_) {
    if (state == PA_CONTEXT_READY) {
      // The promotion comes before subscribe(), which works on `context_`. A subscription belongs
      // to one context, so a new context has to ask for it again.
      context_ = pending_;
      pending_ = nullptr;
      subscribe();
      if (listener_)
        listener_->onReconnected();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      // A failed attempt is not reported to the listener. With `pending_` null again, reconnect()
      // can start another.
      pending_ = nullptr;
      releaseContext(context);
    }
    return;
  }
  if (context == context_ && !PA_CONTEXT_IS_GOOD(state)) {
    // Copied while the context is still held, since the error belongs to it.
    const std::string reason = pa_strerror(pa_context_errno(context));
    // Cleared before any callback runs: a `done` that asks for another snapshot is then refused,
    // and a listener that calls reconnect() from onConnectionLost can start a new attempt.
    context_ = nullptr;
    forgetQueries();
    releaseContext(context);
    if (listener_)
      listener_->onConnectionLost(reason);
  }
  // Whoever waits for the first connection or for an answer looks again.
  loop_->signal();
}

std::string ServerConnection::lastError() {
  return context_ ? pa_strerror(pa_context_errno(context_)) : "Connection terminated";
}

void ServerConnection::reconnect() {
  if (pending_ || context_)
    return;
  pa_context* context = nullptr;
  try {
    context = newContext();
  } catch (const Error&) {
    return;  // the next attempt may fare better
  }
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    releaseContext(context);
    return;
  }
  // Set only after the call has succeeded. State changes reported during the call match neither
  // pointer and merely signal, so a failed attempt is released once, above, and not by
  // onContextState as well.
  pending_ = context;
}

void ServerConnection::setListener(Listener* listener) {
  listener_ = listener;
  // Without a live context nothing is asked now; onContextState subscribes when a new one is
  // ready. Clearing the listener leaves the subscription in place, and its events are then
  // ignored.
  if (listener_ && context_)
    subscribe();
}

void ServerConnection::subscribe() {
  if (!listener_)
    return;
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t event, uint32_t, void* userdata) {
        auto* self = static_cast<ServerConnection*>(userdata);
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Devices coming and going, and the defaults (a server change); not volumes or states.
        const bool device =
            (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
            type != PA_SUBSCRIPTION_EVENT_CHANGE;
        if ((device || facility == PA_SUBSCRIPTION_EVENT_SERVER) && self->listener_)
          self->listener_->onDevicesChanged();
      },
      this);
  const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                           PA_SUBSCRIPTION_MASK_SERVER);
  // Dropping the reference does not cancel the request.
  if (pa_operation* operation = pa_context_subscribe(context_, mask, nullptr, nullptr))
    pa_operation_unref(operation);
}

bool ServerConnection::requestSnapshot(std::function<void(std::optional<ServerSnapshot>)> done) {
  if (!context_)
    return false;
  auto query = std::make_shared<SnapshotQuery>();
  query->connection = this;
  query->done = std::move(done);
  queries_.push_back(query);
  // The operations' callbacks hold plain pointers; queries_ keeps the query alive until all
  // three have answered or the context has gone (which cancels them).
  SnapshotQuery* raw = query.get();
  pa_operation* operations[] = {
      pa_context_get_server_info(
          context_,
          [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<SnapshotQuery*>(userdata);
            if (info) {
              q->snapshot.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
              q->snapshot.defaultSourceName =
                  info->default_source_name ? info->default_source_name : "";
            } else {
              q->failed = true;
            }
            q->answered();
          },
          raw),
      pa_context_get_sink_info_list(
          context_,
          [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<SnapshotQuery*>(userdata);
            // libpulse calls this once per sink with eol 0, then once more with a nonzero eol,
            // negative on an error. Two sinks thus make three calls, and only the last counts as
            // an answer.
            if (eol == 0 && info) {
              DeviceInfo sink = deviceFrom(*info);
              sink.monitorSourceName = info->monitor_source_name ? info->monitor_source_name : "";
              q->snapshot.sinks.push_back(std::move(sink));
              return;
            }
            q->failed = q->failed || eol < 0;
            q->answered();
          },
          raw),
      pa_context_get_source_info_list(
          context_,
          [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<SnapshotQuery*>(userdata);
            if (eol == 0 && info) {
              DeviceInfo source = deviceFrom(*info);
              // The index is PA_INVALID_INDEX for a source that is not a sink's monitor.
              source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
              q->snapshot.sources.push_back(std::move(source));
              return;
            }
            q->failed = q->failed || eol < 0;
            q->answered();
          },
          raw),
  };
  for (pa_operation* operation : operations) {
    // If the last answer is counted in this loop, `done` runs before requestSnapshot returns; the
    // local `query` still keeps the object alive after it has left the list.
    if (operation) {
      pa_operation_unref(operation);
    } else {
      raw->failed = true;
      raw->answered();  // this answer will never come
    }
  }
  return true;
}

ServerSnapshot ServerConnection::snapshot() {
  std::optional<ServerSnapshot> result;
  bool answered = false;
  // The callback writes to locals of this call, so the wait below must last until it has run. A
  // lost connection ends the wait too: forgetQueries() calls back with nothing, and the empty
  // result throws.
  const bool asked = requestSnapshot([&](std::optional<ServerSnapshot> snapshot) {
    result = std::move(snapshot);
    answered = true;
    loop_->signal();
  });
  while (asked && !answered)
    loop_->wait();
  if (!result)
    throw Error(errorDomain, 2, "Could not ask the sound server for its devices: " + lastError());
  return std::move(*result);
}

}  // namespace quillmere::pulse
