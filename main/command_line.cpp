/*
 * Turns the argument vector into an Invocation. parseCommandLine() first looks up plain flags
 * anywhere in the list, then walks the arguments once to take named values and gather the rest as
 * positional ones, and last settles the mode: both streams, system audio alone, or a file. A
 * problem does not stop the parse: it is put in refusal, where a later one replaces an earlier
 * one, so refusal has to be checked before the other fields are relied on.
 */
#include "main/command_line.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>

namespace quillmere {

namespace {

bool contains(const std::vector<std::string>& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// Decimal digits only, within the range; nothing otherwise.
std::optional<int> parseWhole(std::string_view text, int lowest, int highest) {
  // Nine digits at most, so std::stoi cannot overflow a 32-bit int: 999999999 is below 2^31. Signs
  // and spaces fail the digit test.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int value = std::stoi(std::string(text));
  if (value < lowest || value > highest)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parseSeconds(const std::string& text) {
  // strtod skips leading white space and stops at trailing garbage; both mean "not a number".
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
    return std::nullopt;
  // The C locale whatever the process's locale is, so "2.5" never depends on the user's settings.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  // This also refuses a zero byte inside the text, since strtod_l stops there, short of size().
  if (end != text.c_str() + text.size())
    return std::nullopt;
  return value;
}

std::string temporaryDirectory(const char* tmpdirVariable) {
  std::string dir = (tmpdirVariable && *tmpdirVariable) ? tmpdirVariable : "/tmp";
  // The size test keeps the root: "///" shrinks to "/" and gets no second slash below, while
  // "/var/tmp//" ends as "/var/tmp/".
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  if (dir.back() != '/')
    dir.push_back('/');
  return dir;
}

Invocation parseCommandLine(const std::vector<std::string>& args,
                            std::string_view temporaryDirectory) {
  Invocation invocation;
  invocation.keepHeard = contains(args, echoCancelKeep);
  invocation.echoCancel = contains(args, "--echo-cancel") || invocation.keepHeard;
  invocation.listApplications = contains(args, "--list-apps");
  invocation.listDevices = contains(args, "--list-devices");
  // File mode's arguments are what is left once the options of the tool's own are taken out.
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A named option's value: the last one given counts, and an empty one is refused.
    const auto named = [&](std::string_view prefix, std::string_view refusal) {
      std::string value = arg.substr(prefix.size());
      if (value.empty())
        invocation.refusal = refusal;
      return value;
    };
    if (arg.starts_with(appPrefix)) {
      if (std::string name = named(appPrefix, appWithoutName); !name.empty())
        invocation.applications.push_back(std::move(name));
    } else if (arg.starts_with(excludePrefix)) {
      if (std::string name = named(excludePrefix, excludeWithoutName); !name.empty())
        invocation.excludedApplications.push_back(std::move(name));
    } else if (arg.starts_with(outputPrefix)) {
      // An empty value is stored too, so it clears a name given earlier as well as setting the
      // refusal.
      invocation.outputDevice = named(outputPrefix, outputWithoutName);
    } else if (arg.starts_with(microphonePrefix)) {
      invocation.microphoneDevice = named(microphonePrefix, microphoneWithoutName);
    } else if (arg.starts_with(ratePrefix)) {
      const auto rate = parseWhole(std::string_view(arg).substr(ratePrefix.size()),
                                   lowestSampleRate, highestSampleRate);
      if (rate)
        invocation.rate = *rate;
      else
        invocation.refusal = rateOutOfRange;
    } else if (arg.starts_with(eventsPrefix)) {
      // Whether it is open for writing is asked of the process, not of the text.
      const auto fd = parseWhole(std::string_view(arg).substr(eventsPrefix.size()), 3, 1 << 30);
      if (fd)
        invocation.eventsFd = *fd;
      else
        invocation.refusal = eventsWithoutDescriptor;
    } else if (i > 0 && arg.starts_with("--echo-cancel=")) {
      if (arg != echoCancelKeep)
        invocation.refusal = echoCancelValue;
    } else if (i == 0 ||
               (arg != "--echo-cancel" && arg != "--list-apps" && arg != "--list-devices")) {
      // Element 0 gets here even when it equals one of these flags, so the path is looked for at
      // index 1 and the duration at index 2. For tool, --rate=16000, out.caf, 5 the list is tool,
      // out.caf, 5.
      positional.push_back(arg);
    }
  }
  if (!invocation.applications.empty() && !invocation.excludedApplications.empty())
    invocation.refusal = excludeWithApp;
  // --stream and --stream-both were gathered as positional too, but both branches return before
  // that list is read. When both are given, --stream-both wins.
  if (contains(args, "--stream-both")) {
    invocation.streamMode = StreamMode::both;
    return invocation;
  }
  // Reached only without --stream-both, and tested before --stream returns so that mode is refused
  // too. Either listing option lifts this refusal.
  if (invocation.echoCancel && !invocation.listApplications && !invocation.listDevices)
    invocation.refusal = echoCancelWithoutMicrophone;
  if (contains(args, "--stream")) {
    invocation.streamMode = StreamMode::systemOnly;
    return invocation;
  }
  if (positional.size() >= 2) {
    invocation.path = positional[1];
    invocation.pathGiven = true;
  } else {
    invocation.path = std::string(temporaryDirectory) + std::string(defaultFileName);
  }
  if (positional.size() >= 3)
    invocation.seconds = parseSeconds(positional[2]).value_or(defaultSeconds);
  return invocation;
}

}  // namespace quillmere
