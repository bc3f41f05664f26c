#include "util/status.h"

#include <unistd.h>

#include <string>

#include "util/printable.h"

namespace quillmere {

void errPrint(std::string_view message) {
  // A line may carry a device's or a file's name: it stays one line a terminal shows as it is.
  std::string line = printable(message);
  line.push_back('\n');
  // One write, so no other writer can split the line; a failure has nowhere to be reported.
  [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace quillmere
