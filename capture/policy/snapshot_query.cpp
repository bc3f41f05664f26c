/*
 * Keeps at most one question out: a Want asks at once when idle, otherwise it is remembered until
 * Answered asks again. Each ask needs an Answered, on failure too, or a Forget; without one no
 * later Want is ever asked.
 */
#include "capture/policy/snapshot_query.h"

#include "capture/policy/overloaded.h"

namespace quillmere::policy {

SnapshotQuery::Actions SnapshotQuery::handle(const Event& event) {
  return std::visit(Overloaded{
                        [&](const Want&) -> Actions {
                          if (state_ == State::idle) {
                            state_ = State::asked;
                            return {.ask = true};
                          }
                          // Three Wants during one question still lead to a single further ask.
                          state_ = State::askedAgain;
                          return {};
                        },
                        [&](const Answered&) -> Actions {
                          // The answer may be older than the latest Want. The state returns to
                          // asked, since the new question is now out.
                          if (state_ == State::askedAgain) {
                            state_ = State::asked;
                            return {.ask = true};
                          }
                          state_ = State::idle;
                          return {};
                        },
                        [&](const Forget&) -> Actions {
                          // A remembered Want is dropped too, so a new connection needs its own.
                          state_ = State::idle;
                          return {};
                        },
                    },
                    event);
}

const char* toString(SnapshotQuery::State state) {
  switch (state) {
    case SnapshotQuery::State::idle:
      return "idle";
    case SnapshotQuery::State::asked:
      return "asked";
    case SnapshotQuery::State::askedAgain:
      return "askedAgain";
  }
  return "?";
}

}  // namespace quillmere::policy
