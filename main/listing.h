#pragma once

#include <string>
#include <vector>

#include "capture/api/capture.h"
#include "util/task.h"

namespace quillmere {

// One line per application playing now: process id, name and program, separated by tabs
// (an unknown process id is empty; every control character and line separator inside a field
// becomes a space, so a parent can split the lines on '\n' and the fields on tabs).
std::string applicationLines(const std::vector<RunningApplication>& applications);

// Asks the capture service what plays now and writes applicationLines() to `fd`. Throws the
// service's error.
Task<> listApplications(CaptureService& service, int fd);

}  // namespace quillmere
