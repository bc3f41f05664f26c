#include "util/status.h"

#include <unistd.h>

#include <string>

namespace quillmere {

void errPrint(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  // One write, so no other writer can split the line; a failure has nowhere to be reported.
  [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace quillmere
