#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmere {

inline constexpr std::size_t frameHeaderSize = 5;

// Type byte, then the payload length as four bytes, lowest first, on every machine.
inline std::array<std::byte, frameHeaderSize> frameHeader(std::uint8_t frameType,
                                                          std::uint32_t payloadLength) {
  return {std::byte{frameType}, std::byte(payloadLength & 0xff),
          std::byte((payloadLength >> 8) & 0xff), std::byte((payloadLength >> 16) & 0xff),
          std::byte((payloadLength >> 24) & 0xff)};
}

}  // namespace quillmere
