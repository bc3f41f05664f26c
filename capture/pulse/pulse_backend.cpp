#include "capture/pulse/pulse_backend.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/system_clock.h"

namespace quillmere::pulse {

using engine::BackendEvent;
using engine::StreamId;

namespace {

// What the server hands over at once, and so the pace of delivery: about 20 ms. Asked together
// with "adjust latency", it is also the latency the monitored output is asked for, and a helper
// that runs for hours must not make the whole system's output wake more often than that.
constexpr pa_usec_t chunkUsec = 20'000;

// How old the server's last timing report may be before another is asked for as audio is read.
// libpulse's own updates grow to one every 1.5 s; audio the server loses shows only in the next
// report, and until then what follows is placed as though nothing was lost.
constexpr Micros timingEvery = 100'000;

// The chunk in bytes: the power of two of frames at or above 20 ms (1024 at 48 kHz, 21.3 ms).
// PipeWire runs its whole graph at a quantum of a power of two no longer than what its clients
// ask for: 960 frames would halve it to 512 for every application.
std::uint32_t chunkBytes(const pa_sample_spec& format) {
  const auto frames = std::uint32_t(pa_usec_to_bytes(chunkUsec, &format) / pa_frame_size(&format));
  return std::bit_ceil(std::max(frames, 1u)) * std::uint32_t(pa_frame_size(&format));
}

std::string reasonOf(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}

template <typename Info>
policy::DeviceInfo deviceFrom(const Info& info) {
  policy::DeviceInfo device;
  device.name = info.name ? info.name : "";
  device.description = info.description ? info.description : device.name;
  device.rate = info.sample_spec.rate;
  device.channels = info.sample_spec.channels;
  return device;
}

}  // namespace

// One record stream on the server, from one device at the device's own rate and channels.
// libpulse's own states rule it (creating, ready, failed or terminated); `closing` says the
// engine let it go, so it is ended as soon as the server allows.
struct PulseBackend::Stream {
  PulseBackend* backend;
  StreamId id;
  pa_stream* stream;
  bool closing = false;
  // The stream's format once ready: every libpulse call checks for a fork with a system call,
  // so the read path makes as few as it can.
  std::size_t frameBytes = 0;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  Micros timingAskedAt = 0;
  // The first report is awaited before the first read, so the stream's first audio is placed
  // by its moment; untimed once the server could not give one.
  bool firstTimingAsked = false;
  bool untimed = false;
};

// One snapshot on its way: four answers from the server, in any order.
struct PulseBackend::Snapshot {
  PulseBackend* backend;
  policy::ServerSnapshot snapshot;
  std::map<std::string, pa_channel_map> channelMaps;
  std::map<std::uint32_t, std::string> sinkNames;  // by the server's index
  std::vector<std::uint32_t> appSinks;             // each application stream's sink, in order
  int awaited = 4;
  bool failed = false;

  void answered() {
    if (--awaited > 0)
      return;
    PulseBackend* self = backend;
    engine::SnapshotAnswer answer;
    if (failed) {
      answer.why = self->context_ ? reasonOf(self->context_) : "Connection terminated";
    } else {
      // Each application's output by name, now that every list is in.
      for (std::size_t i = 0; i < snapshot.apps.size() && i < appSinks.size(); ++i) {
        if (const auto sink = sinkNames.find(appSinks[i]); sink != sinkNames.end())
          snapshot.apps[i].output = sink->second;
      }
      answer.snapshot = std::move(snapshot);
      self->channelMaps_ = std::move(channelMaps);
    }
    std::erase_if(self->snapshots_, [this](const auto& held) { return held.get() == this; });
    self->tell(std::move(answer));  // `this` is gone
  }
};

PulseBackend::PulseBackend() = default;

PulseBackend::~PulseBackend() {
  shutdown();
}

void PulseBackend::start(engine::BackendEvents& events) {
  loop_ = std::make_unique<PulseLoop>();
  call([this, &events](OnLoop) {
    // libpulse's thread blocks every signal; this one writes standard output, and a reader that
    // closes it must end the process by SIGPIPE there, as anywhere else.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    events_ = &events;
    ticker_ = std::make_unique<LoopTimer>(loop_->api(), [this] { tell(engine::Tick{}); });
  });
}

void PulseBackend::post(std::function<void(OnLoop)> work) {
  loop_->post([work = std::move(work)] { work(token()); });
}

void PulseBackend::call(std::function<void(OnLoop)> work) {
  runAndWait(*loop_, work);
}

void PulseBackend::shutdown() {
  if (!loop_)
    return;
  call([this](OnLoop) { letGoOfEverything(); });
  loop_.reset();
}

void PulseBackend::letGoOfEverything() {
  events_ = nullptr;
  ticker_.reset();
  for (auto& [id, stream] : streams_) {
    pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
    if (pa_stream_get_state(stream->stream) == PA_STREAM_READY)
      pa_stream_disconnect(stream->stream);
    pa_stream_unref(stream->stream);
  }
  streams_.clear();
  // A context that ends takes its operations with it: their callbacks are never called.
  for (pa_context* context : {context_, pending_}) {
    if (context)
      releaseContext(context);
  }
  context_ = pending_ = nullptr;
  snapshots_.clear();
}

Micros PulseBackend::now() const {
  return bootMicros();
}

void PulseBackend::tell(BackendEvent event) {
  if (events_)
    events_->tell(token(), std::move(event));
}

void PulseBackend::setTickPeriod(OnLoop, Micros period) {
  if (ticker_)
    ticker_->setPeriod(period);
}

// --- The connection.

void PulseBackend::connect(OnLoop) {
  pa_context* context = pa_context_new(loop_->api(), "Quillmere");
  if (!context) {
    tell(engine::ServerDown{"cannot create a connection"});
    return;
  }
  pa_context_set_state_callback(
      context,
      [](pa_context* c, void* userdata) {
        static_cast<PulseBackend*>(userdata)->onContextState(c);
      },
      this);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string reason = reasonOf(context);
    releaseContext(context);
    tell(engine::ServerDown{reason});
    return;
  }
  pending_ = context;
}

void PulseBackend::releaseContext(pa_context* context) {
  // In the context's own callback too: libpulse holds a reference while it calls back.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

void PulseBackend::onContextState(pa_context* context) {
  const pa_context_state_t state = pa_context_get_state(context);
  if (context == pending_) {
    if (state == PA_CONTEXT_READY) {
      context_ = std::exchange(pending_, nullptr);
      tell(engine::ServerUp{});
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      const std::string reason = reasonOf(context);
      pending_ = nullptr;
      releaseContext(context);
      tell(engine::ServerDown{reason});
    }
    return;
  }
  if (context != context_ || PA_CONTEXT_IS_GOOD(state))
    return;
  const std::string reason = reasonOf(context);
  context_ = nullptr;
  // Every stream and question went with it.
  snapshots_.clear();
  for (auto& [id, stream] : streams_) {
    pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
  }
  std::vector<StreamId> ids;
  for (const auto& [id, stream] : streams_)
    ids.push_back(id);
  for (const StreamId id : ids) {
    const bool closing = streams_.at(id)->closing;
    if (closing) {
      forget(id);
      tell(engine::StreamEnded{id});
    } else {
      // Kept until the engine lets it go.
      tell(engine::StreamFailed{id, reason});
    }
  }
  tell(engine::ServerDown{reason});
  releaseContext(context);
}

void PulseBackend::subscribe(OnLoop) {
  if (!context_)
    return;
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t event, uint32_t, void* userdata) {
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Devices and applications' streams coming and going, and the defaults (a server
        // change); not volumes or states.
        const bool device =
            (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE ||
             facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) &&
            type != PA_SUBSCRIPTION_EVENT_CHANGE;
        if (device || facility == PA_SUBSCRIPTION_EVENT_SERVER)
          static_cast<PulseBackend*>(userdata)->tell(engine::DevicesChanged{});
      },
      this);
  // The server takes requests in order: a snapshot asked for after this sees every change that
  // this subscription does not report.
  const auto mask =
      pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                             PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* operation = pa_context_subscribe(context_, mask, nullptr, nullptr))
    pa_operation_unref(operation);
}

// --- What the server offers.

void PulseBackend::requestSnapshot(OnLoop) {
  if (!context_) {
    tell(engine::SnapshotAnswer{.why = "Connection terminated"});
    return;
  }
  auto owned = std::make_unique<Snapshot>();
  Snapshot* query = owned.get();
  query->backend = this;
  snapshots_.push_back(std::move(owned));
  // The operations' callbacks hold plain pointers; snapshots_ keeps the query alive until all
  // four have answered or the context has gone (which cancels them).
  pa_operation* operations[] = {
      pa_context_get_server_info(
          context_,
          [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<Snapshot*>(userdata);
            if (info) {
              q->snapshot.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
              // pipewire-pulse stamps a timing report when it answers, up to a cycle after the
              // bytes it counts.
              q->backend->coarseReports_ =
                  info->server_name && std::strstr(info->server_name, "PipeWire") != nullptr;
              q->snapshot.defaultSourceName =
                  info->default_source_name ? info->default_source_name : "";
            } else {
              q->failed = true;
            }
            q->answered();
          },
          query),
      pa_context_get_sink_info_list(
          context_,
          [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<Snapshot*>(userdata);
            if (eol == 0 && info) {
              policy::DeviceInfo sink = deviceFrom(*info);
              sink.monitorSourceName = info->monitor_source_name ? info->monitor_source_name : "";
              q->channelMaps[sink.monitorSourceName] = info->channel_map;
              q->sinkNames[info->index] = sink.name;
              q->snapshot.sinks.push_back(std::move(sink));
              return;
            }
            q->failed = q->failed || eol < 0;
            q->answered();
          },
          query),
      pa_context_get_source_info_list(
          context_,
          [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<Snapshot*>(userdata);
            if (eol == 0 && info) {
              policy::DeviceInfo source = deviceFrom(*info);
              source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
              q->channelMaps[source.name] = info->channel_map;
              q->snapshot.sources.push_back(std::move(source));
              return;
            }
            q->failed = q->failed || eol < 0;
            q->answered();
          },
          query),
      pa_context_get_sink_input_info_list(
          context_,
          [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
            auto* q = static_cast<Snapshot*>(userdata);
            if (eol == 0 && info) {
              const auto property = [&](const char* key) {
                const char* value = pa_proplist_gets(info->proplist, key);
                return std::string(value ? value : "");
              };
              policy::AppStreamInfo app;
              app.id = info->index;
              app.applicationName = property(PA_PROP_APPLICATION_NAME);
              app.binary = property(PA_PROP_APPLICATION_PROCESS_BINARY);
              app.processId = std::atoll(property(PA_PROP_APPLICATION_PROCESS_ID).c_str());
              app.playing = !info->corked;
              // A stream with no client is a module's (a loopback's), no application's.
              app.ofClient = info->client != PA_INVALID_INDEX;
              q->appSinks.push_back(info->sink);
              q->snapshot.apps.push_back(std::move(app));
              return;
            }
            q->failed = q->failed || eol < 0;
            q->answered();
          },
          query),
  };
  // Counted after all four are asked: an answer that can never come is one less to wait for.
  int refused = 0;
  for (pa_operation* operation : operations) {
    if (operation)
      pa_operation_unref(operation);
    else
      ++refused;
  }
  if (refused > 0) {
    query->failed = true;
    query->awaited -= refused - 1;
    query->answered();
  }
}

// --- Streams.

void PulseBackend::openStream(OnLoop, StreamId id, const engine::StreamRequest& request) {
  if (!context_) {
    streams_.erase(id);
    tell(engine::StreamFailed{id, "Connection terminated"});
    return;
  }
  // Asked with the server's choice fixed to the device's own rate and channels; the format is
  // read back once the stream is ready.
  pa_sample_spec format{PA_SAMPLE_FLOAT32NE, request.rate ? request.rate : 48000,
                        std::uint8_t(request.channels ? request.channels : 2)};
  pa_channel_map map;
  const auto known = channelMaps_.find(request.device);
  if (known != channelMaps_.end() && known->second.channels == format.channels)
    map = known->second;
  else
    pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* stream = pa_stream_new(context_, request.name.c_str(), &format, &map);
  if (!stream) {
    tell(engine::StreamFailed{id, reasonOf(context_)});
    return;
  }
  auto owned = std::make_unique<Stream>(Stream{this, id, stream});
  Stream* raw = owned.get();
  pa_stream_set_state_callback(
      stream,
      [](pa_stream*, void* userdata) {
        auto* s = static_cast<Stream*>(userdata);
        s->backend->onStreamState(*s);
      },
      raw);
  pa_stream_set_read_callback(
      stream,
      [](pa_stream*, std::size_t, void* userdata) {
        auto* s = static_cast<Stream*>(userdata);
        s->backend->tell(engine::StreamReadable{s->id});
      },
      raw);
  pa_buffer_attr attr;
  attr.maxlength = std::uint32_t(-1);
  attr.fragsize = chunkBytes(format);
  attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
  // The device's own rate and channels, so the server converts nothing; never moved elsewhere,
  // so a vanished output never turns into another source: the engine picks the next one itself.
  // Timing reports from the start: they say when each byte read was captured.
  const auto flags =
      pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_FIX_RATE |
                        PA_STREAM_FIX_CHANNELS | PA_STREAM_AUTO_TIMING_UPDATE);
  // One application's stream: a record stream on its output's monitor that follows that stream
  // alone. The server picks the monitor itself (a named one would be refused once the stream
  // moved), and ends the record stream when the application's stream moves or ends.
  if (request.app)
    pa_stream_set_monitor_stream(stream, std::uint32_t(*request.app));
  const char* device = request.app ? nullptr : request.device.c_str();
  if (pa_stream_connect_record(stream, device, &attr, flags) < 0) {
    const std::string reason = reasonOf(context_);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);  // never connected
    tell(engine::StreamFailed{id, reason});
    return;
  }
  streams_[id] = std::move(owned);
}

void PulseBackend::onStreamState(Stream& stream) {
  const pa_stream_state_t state = pa_stream_get_state(stream.stream);
  const StreamId id = stream.id;
  if (stream.closing) {
    // Let go while the server was making it: ended once it has answered.
    if (state == PA_STREAM_READY) {
      pa_stream_disconnect(stream.stream);
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      // Freed outside the stream's own callback, which is still running.
      loop_->post([this, id] {
        forget(id);
        tell(engine::StreamEnded{id});
      });
      pa_stream_set_state_callback(stream.stream, nullptr, nullptr);
    }
    return;
  }
  if (state == PA_STREAM_READY) {
    const pa_sample_spec* actual = pa_stream_get_sample_spec(stream.stream);
    stream.frameBytes = pa_frame_size(actual);
    stream.channels = actual->channels;
    stream.rate = actual->rate;
    tell(engine::StreamReady{id, actual->rate, actual->channels});
  } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    tell(engine::StreamFailed{id,
                              pa_strerror(pa_context_errno(pa_stream_get_context(stream.stream)))});
  }
}

void PulseBackend::onFirstTiming(pa_stream* stream, bool answered) {
  for (auto& [id, s] : streams_) {
    if (s->stream != stream || s->closing)
      continue;
    s->untimed = !answered;
    tell(engine::StreamReadable{id});
    return;
  }
}

void PulseBackend::closeStream(OnLoop, StreamId id) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) {
    tell(engine::StreamEnded{id});
    return;
  }
  Stream& stream = *found->second;
  stream.closing = true;
  pa_stream_set_read_callback(stream.stream, nullptr, nullptr);
  switch (pa_stream_get_state(stream.stream)) {
    case PA_STREAM_READY:
      // Its state callback says when the server has ended it.
      pa_stream_disconnect(stream.stream);
      return;
    case PA_STREAM_CREATING:
      // libpulse refuses to end it before the server has answered; the state callback ends it
      // then. A stream left alone there would record on the server for as long as the
      // connection lasts.
      return;
    case PA_STREAM_UNCONNECTED:
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      forget(id);
      tell(engine::StreamEnded{id});
      return;
  }
}

void PulseBackend::forget(StreamId id) {
  const auto found = streams_.find(id);
  if (found == streams_.end())
    return;
  pa_stream* stream = found->second->stream;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_unref(stream);
  streams_.erase(found);
}

void PulseBackend::read(OnLoop, StreamId id, engine::ChunkSink& sink) {
  const auto found = streams_.find(id);
  if (found == streams_.end() || found->second->closing)
    return;
  Stream& s = *found->second;
  if (s.frameBytes == 0)
    return;  // not ready yet
  // When each byte read was captured, from the server's last timing report: at `timestamp` the
  // server had written `write_index` bytes into the stream's queue, the last of them captured
  // `source_usec` before (the source's own latency, and what was on its way from it). libpulse
  // keeps `read_index` at what this client has read, holes included. A latency that grows
  // leaves every byte's moment where it is; bytes the server dropped (its queue was full) never
  // reach the index, so they show as capture times that jumped ahead of the bytes.
  const pa_timing_info* timing = pa_stream_get_timing_info(s.stream);
  if (!timing && !s.untimed) {
    // Read once the first report is in (a round trip, a few milliseconds).
    if (!s.firstTimingAsked) {
      s.firstTimingAsked = true;
      pa_operation* operation = pa_stream_update_timing_info(
          s.stream,
          [](pa_stream* stream, int success, void* userdata) {
            static_cast<PulseBackend*>(userdata)->onFirstTiming(stream, success != 0);
          },
          this);
      if (operation)
        pa_operation_unref(operation);
      else
        s.untimed = true;
    }
    if (!s.untimed)
      return;
  }
  const Micros now = bootMicros();
  std::optional<Micros> writtenAt;  // CLOCK_BOOTTIME of the byte at write_index
  std::int64_t index = 0;
  if (timing && !timing->read_index_corrupt) {
    const Micros stamp =
        Micros(timing->timestamp.tv_sec) * 1'000'000 + timing->timestamp.tv_usec + realtimeToBoot();
    // A report older than two requests apart dates nothing: after the tool was held still, one
    // that was a cycle off (pipewire-pulse stamps a report when it answers) would date the
    // whole burst that follows a cycle off. The next report comes within 100 ms.
    if (now - stamp <= 2 * timingEvery) {
      // A monitor's bytes are mixed ahead of being played: the output's own latency
      // (`sink_usec`, 0 for any other source) says how far, and a sample's moment is when it
      // is played.
      writtenAt = stamp - Micros(timing->source_usec) + Micros(timing->sink_usec);
      index = timing->read_index;
    }
  }
  const auto capturedAt = [&]() -> std::optional<Micros> {
    // A coarse report dates only the bytes it counted: one a cycle off would date all that
    // follows it a cycle off.
    if (!writtenAt || (coarseReports_ && index > timing->write_index))
      return std::nullopt;
    const std::int64_t frames = (index - timing->write_index) / std::int64_t(s.frameBytes);
    return *writtenAt + frames * 1'000'000 / std::int64_t(s.rate);
  };
  bool read = false;
  for (;;) {
    const void* data = nullptr;
    std::size_t length = 0;
    // Nothing more to read: no data and no length.
    if (pa_stream_peek(s.stream, &data, &length) < 0 || length == 0)
      break;
    read = true;
    index += std::int64_t(length);
    if (!data) {
      // A hole: a stretch the server has no samples for, of exactly this length.
      sink.hole(length / s.frameBytes);
    } else {
      // Float32 frames, in the server's memory block (aligned for its samples).
      sink.frames(std::span(static_cast<const float*>(data), length / s.frameBytes * s.channels),
                  capturedAt());
    }
    pa_stream_drop(s.stream);
  }
  // A fresh report for the next read. No answer is awaited: the stream keeps the newest.
  if (read && now - s.timingAskedAt >= timingEvery) {
    s.timingAskedAt = now;
    if (pa_operation* operation = pa_stream_update_timing_info(s.stream, nullptr, nullptr))
      pa_operation_unref(operation);
  }
}

}  // namespace quillmere::pulse
