#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

namespace quillmere {

// Writes every byte to the descriptor, across short writes and interrupted calls, and waits out
// a descriptor that would block. 0 when all went out, else the errno of the write that failed;
// the bytes not yet written are then not written.
int writeAll(int fd, std::span<const std::byte> bytes);
// The same for up to four pieces that go out back to back, in one write call when it takes
// them at once (so a pipe reader sees them whole).
int writeAll(int fd, std::initializer_list<std::span<const std::byte>> pieces);

}  // namespace quillmere
