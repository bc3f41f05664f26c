#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/engine/backend.h"

namespace quillmere::testing {

// A sound server in the test's hands, for the capture engine: it logs what the engine asks,
// answers only when the test says so, and runs everything on the test's own thread (post() and
// call() run at once), so an event a test tells is handled whole before tell() returns. Its
// clock is the test's.
class ScriptedBackend final : public engine::Backend, private engine::LoopThread {
 public:
  // Audio a stream hands over when it is read: frames (marked empty, or not), or a hole of this
  // many frames.
  struct Chunk {
    std::vector<float> frames;
    std::size_t hole = 0;
    bool empty = false;
  };

  void start(engine::BackendEvents& events) override { events_ = &events; }
  void post(std::function<void(engine::OnLoop)> work) override { work(token()); }
  void call(std::function<void(engine::OnLoop)> work) override { work(token()); }
  void shutdown() override { events_ = nullptr; }
  policy::Micros now() const override { return now_; }

  void setTickPeriod(engine::OnLoop, policy::Micros period) override { tickPeriod = period; }
  void connect(engine::OnLoop) override;
  void subscribe(engine::OnLoop) override;
  void requestSnapshot(engine::OnLoop) override;
  void openStream(engine::OnLoop, engine::StreamId id,
                  const engine::StreamRequest& request) override;
  void closeStream(engine::OnLoop, engine::StreamId id) override;
  void read(engine::OnLoop, engine::StreamId id, engine::ChunkSink& sink) override;

  // --- The test's side.
  void tell(engine::BackendEvent event);
  void advance(policy::Micros by) { now_ += by; }
  void setNow(policy::Micros now) { now_ = now; }
  // Queues audio on a stream and says it is readable.
  void deliver(engine::StreamId id, Chunk chunk);
  // What the engine asked, in order ("connect", "openStream 1 speakers.monitor", ...).
  std::vector<std::string> takeCalls();
  // Streams opened and not yet closed, by id: the device each records from.
  std::map<engine::StreamId, std::string> open;

  // Answers given at once, from inside the call, when set.
  std::optional<engine::BackendEvent> answerConnect;
  std::optional<engine::SnapshotAnswer> answerSnapshot;
  bool endClosedStreamsAtOnce = true;

  policy::Micros tickPeriod = -1;

 private:
  void log(std::string entry) { calls_.push_back(std::move(entry)); }

  engine::BackendEvents* events_ = nullptr;
  policy::Micros now_ = 1'000'000'000;
  std::vector<std::string> calls_;
  std::map<engine::StreamId, std::deque<Chunk>> audio_;
};

}  // namespace quillmere::testing
