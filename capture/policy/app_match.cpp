/*
 * Matches a snapshot's streams against the names a user gives for applications, and reduces them
 * to a list of distinct applications. The list overload asks the single-name one about each entry.
 */
#include "capture/policy/app_match.h"

#include <algorithm>
#include <charconv>

#include "capture/policy/names.h"

namespace quillmere::policy {

bool namesApplication(std::string_view wanted, const AppStreamInfo& stream) {
  // Without this, an empty name would equal a stream's empty name or binary.
  if (wanted.empty())
    return false;
  std::int64_t pid = 0;
  const auto [end, error] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), pid);
  // Only text that parses to its end is a process id: "1234" is never compared as a name, while
  // "7zip" stops at the z and is. A number too large for 64 bits also falls through to the names.
  if (error == std::errc() && end == wanted.data() + wanted.size())
    return pid > 0 && pid == stream.processId;
  return equalIgnoringCase(wanted, stream.applicationName) ||
         equalIgnoringCase(wanted, stream.binary);
}

bool namesApplication(const std::vector<std::string>& wanted, const AppStreamInfo& stream) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](const std::string& name) { return namesApplication(name, stream); });
}

std::vector<AppStreamInfo> applicationsPlaying(const ServerSnapshot& snapshot) {
  std::vector<AppStreamInfo> playing;
  for (const AppStreamInfo& stream : snapshot.apps) {
    if (!stream.playing || !stream.ofClient ||
        (stream.applicationName.empty() && stream.binary.empty()))
      continue;
    // Of several streams alike in all three fields, the first stands for the application.
    const bool known = std::any_of(playing.begin(), playing.end(), [&](const AppStreamInfo& a) {
      return a.processId == stream.processId && a.applicationName == stream.applicationName &&
             a.binary == stream.binary;
    });
    if (!known)
      playing.push_back(stream);
  }
  return playing;
}

}  // namespace quillmere::policy
