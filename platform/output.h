#pragma once

#include <cstddef>
#include <span>

namespace quillmere {

// Writes every byte to the descriptor, across short writes and interrupted calls. False when the
// descriptor fails for good; the bytes not yet written are then lost.
bool writeAll(int fd, std::span<const std::byte> bytes);

}  // namespace quillmere
