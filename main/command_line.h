#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/api/capture.h"
#include "recorder/stream_mode.h"

namespace quillmere {

// What the command line asks for. File mode when streamMode is empty.
struct Invocation {
  std::optional<StreamMode> streamMode;
  std::string path;         // file mode: where the recording goes
  bool pathGiven = false;   // false: the default path in the temporary directory
  double seconds = 10.0;    // file mode: how long to record
  bool echoCancel = false;  // --stream-both: the microphone without the echo of system audio
  bool keepHeard = false;   // --echo-cancel=keep: and the microphone as heard beside it
  std::vector<std::string> applications;  // --app=NAME: system audio is only what these play
  std::vector<std::string> excludedApplications;  // --exclude-app=NAME: all but what these play
  bool listApplications = false;                  // --list-apps: print what plays now, and exit
  bool listDevices = false;                       // --list-devices: print the devices, and exit
  std::string outputDevice;      // --output=NAME: this output instead of the default
  std::string microphoneDevice;  // --mic=NAME: this microphone instead of the default
  int rate = defaultSampleRate;  // --rate=HZ: the rate of every sample that leaves the tool
  int eventsFd = -1;             // --events-fd=N: where the run's events go, one JSON line each
  std::string refusal;           // not empty: what cannot be done, said before anything else
};

inline constexpr double defaultSeconds = 10.0;
inline constexpr std::string_view defaultFileName = "system-audio.caf";
inline constexpr std::string_view echoCancelWithoutMicrophone =
    "--echo-cancel needs --stream-both: there is no microphone to clean";
inline constexpr std::string_view echoCancelKeep = "--echo-cancel=keep";
inline constexpr std::string_view echoCancelValue =
    "--echo-cancel takes no value but keep: --echo-cancel, or --echo-cancel=keep for the "
    "microphone as heard beside it";
inline constexpr std::string_view appWithoutName =
    "--app needs a name: --app=NAME (an application's name, its program, or its process id)";
inline constexpr std::string_view appPrefix = "--app=";
inline constexpr std::string_view excludePrefix = "--exclude-app=";
inline constexpr std::string_view excludeWithoutName =
    "--exclude-app needs a name: --exclude-app=NAME (an application's name, its program, or its "
    "process id)";
inline constexpr std::string_view excludeWithApp =
    "--exclude-app cannot go with --app: name the applications to hear, or those to leave out";
inline constexpr std::string_view outputPrefix = "--output=";
inline constexpr std::string_view microphonePrefix = "--mic=";
inline constexpr std::string_view outputWithoutName =
    "--output needs a name: --output=NAME (an output's name or description)";
inline constexpr std::string_view microphoneWithoutName =
    "--mic needs a name: --mic=NAME (an input's name or description)";
inline constexpr std::string_view ratePrefix = "--rate=";
inline constexpr std::string_view eventsPrefix = "--events-fd=";
inline constexpr std::string_view eventsWithoutDescriptor =
    "--events-fd needs a descriptor open for writing, other than 0, 1 and 2: --events-fd=N";
inline constexpr std::string_view rateOutOfRange =
    "--rate needs a whole number of samples per second from 8000 to 48000: --rate=HZ";

// Reads the argument vector (element 0 included). The options are whole arguments: --stream,
// --stream-both, --echo-cancel (or --echo-cancel=keep), --list-apps, --list-devices, --app=NAME and
// --exclude-app=NAME (repeatable, not together),
// --output=NAME, --mic=NAME, --rate=HZ and --events-fd=N (the last one given counts); file mode's
// path and duration are the first two arguments that are none of these. Anything that is not an
// option is a path or a duration, and a duration that does not read as a number means the default.
// It refuses --echo-cancel without --stream-both, where there is no microphone to clean, a named
// option without its value, and a rate that is not a whole number from 8000 to 48000.
Invocation parseCommandLine(const std::vector<std::string>& args,
                            std::string_view temporaryDirectory);

// The whole text as a C-locale floating-point literal (decimal, hexadecimal, inf, nan), with
// nothing before or after it; nothing otherwise.
std::optional<double> parseSeconds(const std::string& text);

// $TMPDIR when set and not empty, else /tmp; always ending in exactly one slash.
std::string temporaryDirectory(const char* tmpdirVariable);

}  // namespace quillmere
