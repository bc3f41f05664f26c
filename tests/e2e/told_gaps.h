#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/tool.h"

namespace quillmere::testing {

// A gap the tool told on its events channel: where its silence begins in the source, and how
// long it is.
struct ToldGap {
  std::size_t from = 0;
  std::size_t samples = 0;
  std::string cause;
  // Whether a stretch from `at` lies in it, to within a stretch either side (the resampler's
  // delay, a chunk's rounding).
  bool covers(std::size_t at, std::size_t stretch) const {
    return at + 2 * stretch > from && at < from + samples + stretch;
  }
};

// The gaps told on `source` ("system" or "microphone") in an events file.
inline std::vector<ToldGap> toldGaps(const std::filesystem::path& eventsFile,
                                     const std::string& source = "system") {
  std::vector<ToldGap> gaps;
  std::ifstream events(eventsFile);
  for (std::string line; std::getline(events, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "gap" &&
        event.value("source", "") == source) {
      gaps.push_back({event["sample"].get<std::size_t>(), event["samples"].get<std::size_t>(),
                      event["cause"].get<std::string>()});
    }
  }
  return gaps;
}

inline bool anyCovers(const std::vector<ToldGap>& gaps, std::size_t at, std::size_t stretch) {
  for (const ToldGap& gap : gaps) {
    if (gap.covers(at, stretch))
      return true;
  }
  return false;
}

// The tool with --events-fd=3 written to `eventsFile`.
inline std::unique_ptr<ChildProcess> startToolWithEvents(std::vector<std::string> arguments,
                                                         const Environment& environment,
                                                         const std::filesystem::path& eventsFile) {
  arguments.push_back("--events-fd=3");
  ChildOptions options = toolOptions(std::move(arguments), environment);
  options.writtenFiles = {{3, eventsFile}};
  return std::make_unique<ChildProcess>(std::move(options));
}

}  // namespace quillmere::testing
