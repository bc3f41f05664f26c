#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "capture/policy/server_snapshot.h"

namespace quillmere::policy {

// Whether `wanted` names the stream's application: its name or its program's file name, without
// regard to case, or, when `wanted` is a number, its process id.
bool namesApplication(std::string_view wanted, const AppStreamInfo& stream);
// Whether any of `wanted` does.
bool namesApplication(const std::vector<std::string>& wanted, const AppStreamInfo& stream);

// The applications playing now, each once (by process id, name and program), in the server's
// order. A stream of no client, or with neither name nor program (a loopback's, a module's), is
// no application's.
std::vector<AppStreamInfo> applicationsPlaying(const ServerSnapshot& snapshot);

}  // namespace quillmere::policy
