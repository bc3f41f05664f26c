#pragma once

#include <variant>

namespace quillmere::policy {

// The look at what the server offers (its devices and defaults), as a machine: one question at a
// time, and questions that come while one is out make exactly one more after its answer, so
// every change is seen and answers never cross. A question the lost connection took with it is
// forgotten.
class SnapshotQuery {
 public:
  enum class State {
    idle,
    asked,       // a question is out
    askedAgain,  // ... and another is wanted once it is answered
  };

  struct Want {};      // a fresh look is needed
  struct Answered {};  // the question out was answered (or failed)
  struct Forget {};    // the connection is gone, and the question with it
  using Event = std::variant<Want, Answered, Forget>;

  struct Actions {
    bool ask = false;
    bool operator==(const Actions&) const = default;
  };

  Actions handle(const Event& event);
  State state() const { return state_; }

 private:
  State state_ = State::idle;
};

const char* toString(SnapshotQuery::State state);

}  // namespace quillmere::policy
