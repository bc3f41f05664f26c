#pragma once

namespace quillmere::policy {

// One visitor made of several lambdas, one per alternative of a variant: how the state machines
// take their events.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace quillmere::policy
