/*
 * Keeps a context to the sound server, replaces it when it is lost, and offers device snapshots,
 * change notices and an orderly end for record streams. A new context waits in pending_ and moves
 * to context_ once ready. Its states and the retry timer's ticks are fed to the connection
 * machine, and apply() carries out the resulting actions, which may begin another attempt. Until
 * the first success the outcome goes to the waiters of whenConnected(), afterwards to the
 * listener. The state is used on the loop's thread, with outside calls handed over to it, so it
 * needs no lock.
 */
#include "capture/pulse/server_connection.h"

#include <algorithm>

namespace quillmere::pulse {

namespace {

// How often a lost connection looks at its machine: finer than any delay the machine sets.
constexpr std::chrono::microseconds retryTickPeriod{50'000};

// Serves sinks and sources alike, as both libpulse structs have these fields. The strings are
// copied because libpulse's are valid only during its callback; a device without a description
// shows its name.
template <typename Info>
DeviceInfo deviceFrom(const Info& info) {
  DeviceInfo device;
  device.name = info.name ? info.name : "";
  device.description = info.description ? info.description : device.name;
  device.sampleFormat = info.sample_spec;
  device.channelMap = info.channel_map;
  return device;
}

std::string reasonOf(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}

}  // namespace

// One snapshot on its way: three answers from the server, in any order.
struct ServerConnection::SnapshotQuery : std::enable_shared_from_this<SnapshotQuery> {
  ServerConnection* connection = nullptr;
  std::function<void(OnLoop, std::optional<ServerSnapshot>)> done;
  ServerSnapshot snapshot;
  // One each for the server's defaults, the list of sinks and the list of sources.
  int awaited = 3;
  // One failed answer voids the whole snapshot, yet the query still waits for the others, whose
  // callbacks point at it.
  bool failed = false;

  void answered(OnLoop on) {
    if (--awaited == 0)
      finish(on);
  }
  // Removes the query from the connection's list and calls back once.
  void finish(OnLoop on) {
    // The list may hold the last reference, so without this one the erase below could free the
    // query while it is still running.
    const auto self = shared_from_this();
    auto& queries = connection->queries_;
    queries.erase(std::remove(queries.begin(), queries.end(), self), queries.end());
    auto callback = std::move(done);
    done = nullptr;
    if (callback)
      callback(on, failed ? std::nullopt : std::optional<ServerSnapshot>(std::move(snapshot)));
  }
};

ServerConnection::ServerConnection()
    : loop_(std::make_unique<PulseLoop>()), machine_(ConnectionMachine::Settings{}) {}

// Returns before the server has answered; whenConnected() tells how the attempt went.
std::shared_ptr<ServerConnection> ServerConnection::open() {
  std::shared_ptr<ServerConnection> connection(new ServerConnection());
  connection->loop().post([raw = connection.get()](OnLoop on) { raw->connect(on); });
  return connection;
}

ServerConnection::~ServerConnection() {
  loop_->call([this](OnLoop on) {
    // Cleared first, so that nothing below reaches the listener. Queries still open are dropped
    // without their callbacks being called.
    listener_ = nullptr;
    retryTimer_.reset();
    queries_.clear();
    for (pa_context* context : {context_, pending_}) {
      if (context)
        releaseContext(on, context);
    }
    context_ = pending_ = nullptr;
    retiring_.clear();
  });
}

// The state is read on the loop's thread, where it changes. Outside the connecting state the
// answer is immediate: firstFailure_ stays empty unless the connection failed for good before it
// ever succeeded.
void ServerConnection::whenConnected(std::function<void(OnLoop, std::optional<Error>)> done) {
  loop_->post([this, done = std::move(done)](OnLoop on) mutable {
    if (machine_.state() == ConnectionMachine::State::connecting)
      connectedWaiters_.push_back(std::move(done));
    else
      done(on, firstFailure_);
  });
}

void ServerConnection::connect(OnLoop on) {
  pa_context* context = newContext(on);
  // Without a server name libpulse picks the default one, and the flag keeps it from starting a
  // server of its own when none runs.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string reason = reasonOf(context);
    releaseContext(on, context);
    apply(on, machine_.handle(ConnectionMachine::ContextFailed{monotonicMicroseconds(), reason}));
    return;
  }
  // Set only after the call has succeeded: state changes reported during the call match neither
  // pending_ nor context_ and are ignored, so an immediate failure is handled once, above.
  pending_ = context;
}

pa_context* ServerConnection::newContext(OnLoop on) {
  pa_context* context = pa_context_new(loop_->api(on), "Quillmere");
  pa_context_set_state_callback(
      context,
      [](pa_context* c, void* userdata) {
        static_cast<ServerConnection*>(userdata)->onContextState(OnLoop::inCallback(), c);
      },
      this);
  return context;
}

void ServerConnection::releaseContext(OnLoop, pa_context* context) {
  // In the context's own callback too: libpulse holds a reference while it calls back. Its
  // streams end with it, and so do its queries (their callbacks are never called).
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  // With the callbacks gone, the state change this causes does not come back into
  // onContextState().
  pa_context_disconnect(context);
  pa_context_unref(context);
}

void ServerConnection::onContextState(OnLoop on, pa_context* context) {
  const pa_context_state_t state = pa_context_get_state(context);
  const Micros now = monotonicMicroseconds();
  // The states on the way to ready are good but not final, so they match neither branch and
  // nothing happens.
  if (context == pending_) {
    if (state == PA_CONTEXT_READY) {
      // Moved before apply(), which subscribes on context_.
      context_ = std::exchange(pending_, nullptr);
      apply(on, machine_.handle(ConnectionMachine::ContextReady{now}));
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      const std::string reason = reasonOf(context);
      // Cleared before apply(), which may start a new attempt and put its context here.
      pending_ = nullptr;
      releaseContext(on, context);
      apply(on, machine_.handle(ConnectionMachine::ContextFailed{now, reason}));
    }
    return;
  }
  if (context == context_ && !PA_CONTEXT_IS_GOOD(state)) {
    const std::string reason = reasonOf(context);
    // From here on requestSnapshot() refuses, so a query's callback that asks again gets false
    // instead of using the dead context.
    context_ = nullptr;
    // The context's operations point at these queries until it is released below; no answer can
    // come in between, since this callback occupies the loop's thread.
    forgetQueries(on);
    // The routes let their streams go first; the context then takes them down with it.
    apply(on, machine_.handle(ConnectionMachine::ContextFailed{now, reason}));
    releaseContext(on, context);
  }
}

// Subscribing comes before anyone is told of the connection, so a snapshot they ask for is
// requested after the subscription. Waiter lists are emptied before they are walked, so each
// waiter is called once.
void ServerConnection::apply(OnLoop on, const ConnectionMachine::Actions& actions) {
  if (actions.subscribe) {
    subscribe(on);
    retryTimer_.reset();
    if (!std::exchange(everConnected_, true)) {
      for (auto& waiter : std::exchange(connectedWaiters_, {}))
        waiter(on, std::nullopt);
    } else if (listener_) {
      listener_->onReconnected(on);
    }
  }
  if (actions.lost) {
    retryTimer_ = std::make_unique<LoopTimer>(on, *loop_, [this](OnLoop on) { onTick(on); });
    retryTimer_->setPeriod(on, retryTickPeriod);
    if (listener_)
      listener_->onConnectionLost(on);
  }
  // An attempt that fails at once calls apply() again from inside connect(), before this call
  // reaches its last step.
  if (actions.attempt)
    connect(on);
  if (actions.fail) {
    retryTimer_.reset();
    // An attempt still under way is given up silently, as releasing it removes its callbacks
    // first.
    if (pending_)
      releaseContext(on, std::exchange(pending_, nullptr));
    if (!everConnected_) {
      // Kept for callers of whenConnected() that come after the failure.
      firstFailure_ = Error(errorDomain, 1, *actions.fail);
      for (auto& waiter : std::exchange(connectedWaiters_, {}))
        waiter(on, firstFailure_);
    } else if (listener_) {
      listener_->onConnectionGone(on, Error(errorDomain, 10, *actions.fail));
    }
  }
}

void ServerConnection::onTick(OnLoop on) {
  apply(on, machine_.handle(ConnectionMachine::Tick{monotonicMicroseconds()}));
}

std::string ServerConnection::lastError(OnLoop) {
  return context_ ? reasonOf(context_) : "Connection terminated";
}

void ServerConnection::forgetQueries(OnLoop on) {
  // Their answers will never come: a context that ends takes its operations with it.
  const auto queries = queries_;
  // Walks a copy, because finish() removes each query from queries_.
  for (auto& query : queries) {
    query->failed = true;
    query->finish(on);
  }
}

// A subscription belongs to its context, so this is done anew for each one that becomes ready.
void ServerConnection::subscribe(OnLoop) {
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t event, uint32_t, void* userdata) {
        auto* self = static_cast<ServerConnection*>(userdata);
        // One number holds both parts: a removed source arrives as 0x21, which the masks split
        // into 0x01 (source) and 0x20 (removed).
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Devices coming and going, and the defaults (a server change); not volumes or states.
        const bool device =
            (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
            type != PA_SUBSCRIPTION_EVENT_CHANGE;
        if ((device || facility == PA_SUBSCRIPTION_EVENT_SERVER) && self->listener_)
          self->listener_->onDevicesChanged(OnLoop::inCallback());
      },
      this);
  // The server takes requests in order: a snapshot asked for after this sees every change that
  // this subscription does not report.
  const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                           PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* operation = pa_context_subscribe(context_, mask, nullptr, nullptr))
    pa_operation_unref(operation);
}

// When this returns false, `done` is never called. Otherwise it is called once, unless the
// connection is destroyed first, and possibly before this returns if none of the requests could be
// made.
bool ServerConnection::requestSnapshot(
    OnLoop on, std::function<void(OnLoop, std::optional<ServerSnapshot>)> done) {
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
            q->answered(OnLoop::inCallback());
          },
          raw),
      pa_context_get_sink_info_list(
          context_,
          [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<SnapshotQuery*>(userdata);
            // Lists come one entry per call with eol at 0, then one closing call: positive at the
            // end, negative on an error. Three sinks make four calls, and only the fourth counts
            // as the answer.
            if (eol == 0 && info) {
              DeviceInfo sink = deviceFrom(*info);
              sink.monitorSourceName = info->monitor_source_name ? info->monitor_source_name : "";
              q->snapshot.sinks.push_back(std::move(sink));
              return;
            }
            q->failed = q->failed || eol < 0;
            q->answered(OnLoop::inCallback());
          },
          raw),
      pa_context_get_source_info_list(
          context_,
          [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<SnapshotQuery*>(userdata);
            if (eol == 0 && info) {
              DeviceInfo source = deviceFrom(*info);
              // A source that belongs to no sink carries the invalid index, as a microphone does.
              source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
              q->snapshot.sources.push_back(std::move(source));
              return;
            }
            q->failed = q->failed || eol < 0;
            q->answered(OnLoop::inCallback());
          },
          raw),
  };
  for (pa_operation* operation : operations) {
    if (operation) {
      // Gives up only this reference; the request itself goes on.
      pa_operation_unref(operation);
    } else {
      raw->failed = true;
      // Each request counts down once, so the query cannot be freed before the last of them is
      // accounted for, and raw is not used after that.
      raw->answered(on);  // this answer will never come
    }
  }
  return true;
}

void ServerConnection::retire(OnLoop on, std::unique_ptr<RecordStream> stream) {
  if (!stream)
    return;
  RecordStream* raw = stream.get();
  // Stored before retire() is called, which may report the end at once; the stream must live until
  // the posted work erases it.
  retiring_.push_back(std::move(stream));
  raw->retire(on, [this, raw](OnLoop) {
    // Freed outside the stream's own callback, which is still running.
    loop_->post([this, raw](OnLoop on) {
      std::erase_if(retiring_, [raw](const auto& held) { return held.get() == raw; });
      settleRetired(on);
    });
  });
}

// With nothing retiring, `done` is called before this returns. Streams retired while it waits
// delay it as well.
void ServerConnection::whenRetired(OnLoop on, std::function<void(OnLoop)> done) {
  retiredWaiters_.push_back(std::move(done));
  settleRetired(on);
}

void ServerConnection::settleRetired(OnLoop on) {
  if (!retiring_.empty())
    return;
  // The list is taken out first, so a waiter may call whenRetired() again without disturbing the
  // loop.
  for (auto& waiter : std::exchange(retiredWaiters_, {}))
    waiter(on);
}

}  // namespace quillmere::pulse
