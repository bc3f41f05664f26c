#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quillmere::policy {

// How a user's name for an application or a device is compared: byte for byte, ASCII letters
// without regard to case.
inline bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace quillmere::policy
