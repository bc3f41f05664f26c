#pragma once

#include <string_view>

namespace quillmere {

// Status lines on standard error, as the parent process reads them.
inline constexpr std::string_view startedLine = "STARTED";
inline constexpr std::string_view donePrefix = "DONE:";
inline constexpr std::string_view errorPrefix = "ERROR:";

// Written from the SIGTERM handler, so it exists, line feed included, before any handler does.
inline constexpr char sigtermLine[] = "SIGTERM received \xE2\x80\x94 stopping\n";
inline constexpr std::size_t sigtermLineLength = sizeof sigtermLine - 1;  // 30

// Writes the message and a line feed to standard error in one write; the outcome is not looked at.
void errPrint(std::string_view message);

}  // namespace quillmere
