#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/stream_mode.h"

namespace quillmere {

// What the command line asks for. File mode when streamMode is empty.
struct Invocation {
  std::optional<StreamMode> streamMode;
  std::string path;        // file mode: where the recording goes
  bool pathGiven = false;  // false: the default path in the temporary directory
  double seconds = 10.0;   // file mode: how long to record
};

inline constexpr double defaultSeconds = 10.0;
inline constexpr std::string_view defaultFileName = "system-audio.caf";

// Reads the argument vector (element 0 included). Never fails: anything that is not an option
// is a path or a duration, and a duration that does not read as a number means the default.
Invocation parseCommandLine(const std::vector<std::string>& args,
                            std::string_view temporaryDirectory);

// The whole text as a C-locale floating-point literal (decimal, hexadecimal, inf, nan), with
// nothing before or after it; nothing otherwise.
std::optional<double> parseSeconds(const std::string& text);

// $TMPDIR when set and not empty, else /tmp; always ending in exactly one slash.
std::string temporaryDirectory(const char* tmpdirVariable);

}  // namespace quillmere
