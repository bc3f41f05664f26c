/*
 * Each call the engine makes is logged before any scripted reply is told, so whatever that reply
 * sets off is logged after its cause. Audio waits in a queue per stream until read() drains it
 * into the engine's sink.
 */
#include "fakes/scripted_backend.h"

#include <utility>

namespace quillmere::testing {

void ScriptedBackend::connect(engine::OnLoop) {
  log("connect");
  if (answerConnect)
    tell(*answerConnect);
}

void ScriptedBackend::subscribe(engine::OnLoop) {
  log("subscribe");
}

void ScriptedBackend::requestSnapshot(engine::OnLoop) {
  log("requestSnapshot");
  if (answerSnapshot)
    tell(*answerSnapshot);
}

void ScriptedBackend::openStream(engine::OnLoop, engine::StreamId id,
                                 const engine::StreamRequest& request) {
  log("openStream " + std::to_string(id) + " " + request.device);
  open[id] = request.device;
}

void ScriptedBackend::closeStream(engine::OnLoop, engine::StreamId id) {
  log("closeStream " + std::to_string(id));
  // Both entries go before the event is told: its handler runs inside tell() and finds the stream
  // already closed.
  open.erase(id);
  audio_.erase(id);
  if (endClosedStreamsAtOnce)
    tell(engine::StreamEnded{id});
}

void ScriptedBackend::read(engine::OnLoop, engine::StreamId id, engine::ChunkSink& sink) {
  auto& queued = audio_[id];
  while (!queued.empty()) {
    Chunk chunk = std::move(queued.front());
    queued.pop_front();
    // A nonzero hole wins: the chunk's frames are then ignored.
    if (chunk.hole)
      sink.hole(chunk.hole);
    else
      sink.frames(chunk.frames, std::nullopt, chunk.empty);
  }
}

void ScriptedBackend::tell(engine::BackendEvent event) {
  // Before start() and after shutdown() nobody listens, and the event is dropped.
  if (events_)
    events_->tell(token(), std::move(event));
}

void ScriptedBackend::deliver(engine::StreamId id, Chunk chunk) {
  audio_[id].push_back(std::move(chunk));
  tell(engine::StreamReadable{id});
}

std::vector<std::string> ScriptedBackend::takeCalls() {
  return std::exchange(calls_, {});
}

}  // namespace quillmere::testing
