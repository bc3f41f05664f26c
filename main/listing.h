#pragma once

#include <string>
#include <vector>

#include "capture/api/capture.h"
#include "util/task.h"

// The listing modes: what the server offers now, as lines a parent splits on '\n' and tabs.
// Every control character and line separator inside a field becomes a space.
namespace quillmere {

// One line per application playing now: process id (empty when unknown), name and program.
std::string applicationLines(const std::vector<RunningApplication>& applications);

// One line per device: kind ("output" or "input"), name, description, and "default" for the
// default of its kind (else empty).
std::string deviceLines(const std::vector<AudioDevice>& devices);

// Ask the capture service what it offers now and write those lines to `fd`. Throw the
// service's error, or one for a write that fails.
Task<> listApplications(CaptureService& service, int fd);
Task<> listDevices(CaptureService& service, int fd);

}  // namespace quillmere
