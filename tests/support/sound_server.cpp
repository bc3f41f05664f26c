#include "support/sound_server.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere::testing {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  if (!file.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

bool socketAccepts(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    throw std::runtime_error("the server socket path is too long for a unix socket: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.valid() &&
         ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The errors if there are any, else all of it: the root and D-Bus warnings are always there.
std::string interestingLines(const std::string& log) {
  std::istringstream lines(log);
  std::string errors;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("E:")) {
      errors += line + "\n";
    }
  }
  return oneLine(errors.empty() ? log : errors);
}

std::vector<std::string> secondColumn(const std::string& table) {
  std::istringstream lines(table);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index;
    std::string name;
    if (std::getline(fields, index, '\t') && std::getline(fields, name, '\t')) {
      names.push_back(name);
    }
  }
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

SoundServer::SoundServer(SoundServerOptions options) : options_(options), dir_("quillmere-pulse") {
  if (dir_.path().string().find_first_of(" \t\n") != std::string::npos) {
    // PULSE_SERVER holds a whitespace-separated list of servers.
    throw std::runtime_error("the sound server's directory must not contain whitespace: " +
                             dir_.path().string() + " (set TMPDIR elsewhere)");
  }
  writeFiles();
  start();
}

SoundServer::~SoundServer() {
  waker_.reset();
  daemon_->terminate(kStopGrace);
}

std::string SoundServer::serverAddress() const {
  return "unix:" + (dir_ / "native").string();
}

fs::path SoundServer::microphoneFifo() const {
  return dir_ / "microphone.fifo";
}

void SoundServer::writeFiles() const {
  for (const char* name : {"home", "runtime", "state", "config", "no-server"}) {
    fs::create_directory(dir_ / name);
  }
  // Pure defaults, whatever /etc/pulse/daemon.conf says on this machine.
  writeFile(dir_ / "daemon.conf", "; private test server: built-in defaults only\n");
  // Clients never start a daemon of their own, nor write a cookie into the real home.
  writeFile(dir_ / "client.conf",
            "autospawn = no\nauto-connect-localhost = no\n"
            "auto-connect-display = no\ncookie-file = " +
                (dir_ / "client-cookie").string() + "\n");

  // Loading stops at no failed line (".fail" is not honoured for -F scripts), so start() checks
  // that everything is there. The socket comes last: once it accepts, the rest is loaded.
  std::string script;
  if (options_.withSink) {
    // No rewinds: when a new player joins, a rewinding sink renders the start of its sound again
    // and its monitor skips what was rendered first, cutting into the sound's first milliseconds.
    script += "load-module module-null-sink sink_name=" + std::string(kSinkName) +
              " format=float32le rate=" + std::to_string(kSinkRate) +
              " channels=" + std::to_string(kSinkChannels) + " norewinds=1\n";
    script += "set-default-sink " + std::string(kSinkName) + "\n";
  }
  if (options_.withMicrophone) {
    // The module makes the FIFO itself and refuses one that already exists. It reads the FIFO
    // only while somebody records from it; otherwise a writer blocks once the pipe is full and
    // the backlog is delivered in a burst to the next recorder. While nobody writes, recorders
    // get no data at all, not silence: the source is clocked by its writer alone.
    script += "load-module module-pipe-source source_name=" + std::string(kMicrophoneName) +
              " file=" + microphoneFifo().string() +
              " format=s16le rate=" + std::to_string(kMicrophoneRate) + " channels=1\n";
    script += "set-default-source " + std::string(kMicrophoneName) + "\n";
  }
  script += "load-module module-native-protocol-unix socket=" + (dir_ / "native").string() +
            " auth-anonymous=1 auth-cookie-enabled=0\n";
  writeFile(dir_ / "server.pa", script);
}

void SoundServer::start() {
  const fs::path& dir = dir_.path();
  ChildOptions daemon;
  // pulseaudio warns that root should use --system, but runs. Realtime and nice levels are
  // left alone so that it behaves as it does for an ordinary user.
  daemon.argv = {"pulseaudio",
                 "-n",
                 "--daemonize=no",
                 "--system=no",
                 "--use-pid-file=no",
                 "--exit-idle-time=-1",
                 "--realtime=no",
                 "--high-priority=no",
                 "--log-target=stderr",
                 "-F",
                 (dir / "server.pa").string()};
  daemon.workingDirectory = dir;
  daemon.environment.set = {
      {"HOME", (dir / "home").string()},
      {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"PULSE_RUNTIME_PATH", (dir / "runtime").string()},
      {"PULSE_STATE_PATH", (dir / "state").string()},
      {"PULSE_CONFIG_PATH", (dir / "config").string()},
      {"PULSE_CONFIG", (dir / "daemon.conf").string()},
      {"PULSE_CLIENTCONFIG", (dir / "client.conf").string()},
      // Keeps it off the user's session bus, where a real daemon may own the PulseAudio name.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-session-bus").string()},
  };
  daemon.environment.unset = {"PULSE_SERVER", "DISPLAY"};
  daemon_ = std::make_unique<ChildProcess>(std::move(daemon));
  const auto deadline = Clock::now() + options_.startTimeout;
  waitUntilReady(deadline);
  if (options_.withSink && options_.keepSinkAwake) {
    wakeSink(deadline);
  }
}

void SoundServer::waitUntilReady(Clock::time_point deadline) {
  const fs::path socket = dir_ / "native";
  while (!socketAccepts(socket)) {
    if (!daemon_->running()) {
      failToStart("pulseaudio " + daemon_->tryWait(kPollInterval)->describe());
    }
    if (Clock::now() > deadline) {
      failToStart("its socket did not answer within " +
                  std::to_string(options_.startTimeout.count()) + " ms");
    }
    // Wakes at once if the daemon dies meanwhile.
    daemon_->tryWait(kPollInterval);
  }

  const CommandResult info = pactl({"info"});
  if (!info.exit.succeeded()) {
    failToStart("pactl info " + info.exit.describe() + ": " + oneLine(info.err));
  }
  const auto sinks = sinkNames();
  const auto sources = sourceNames();
  if (options_.withSink && !(contains(sinks, kSinkName) && contains(sources, kMonitorName))) {
    failToStart(std::string("the sink ") + kSinkName + " is missing");
  }
  if (options_.withMicrophone && !contains(sources, kMicrophoneName)) {
    failToStart(std::string("the source ") + kMicrophoneName + " is missing");
  }
}

void SoundServer::wakeSink(Clock::time_point deadline) {
  ChildOptions recorder;
  // In the monitor's own format, so the server converts nothing for it.
  recorder.argv = {"parec",
                   "-d",
                   kMonitorName,
                   "--raw",
                   "--format=float32le",
                   "--rate=" + std::to_string(kSinkRate),
                   "--channels=" + std::to_string(kSinkChannels),
                   "--latency-msec=20",
                   "--client-name=quillmere-test-sink-waker"};
  recorder.environment = environment();
  recorder.captureStdout = false;
  waker_ = std::make_unique<ChildProcess>(std::move(recorder));
  while (pactl({"list", "short", "source-outputs"}).out.empty()) {
    if (!waker_->running()) {
      failToStart("the monitor recorder that keeps the sink awake " +
                  waker_->tryWait(kPollInterval)->describe() + ": " +
                  oneLine(waker_->stderrText()));
    }
    if (Clock::now() > deadline) {
      failToStart("the monitor recorder that keeps the sink awake did not connect");
    }
    waker_->tryWait(kPollInterval);
  }
  // Resuming restarts the sink's clock, at the recorder's pace now rather than two seconds on.
  for (const char* suspended : {"1", "0"}) {
    const CommandResult result = pactl({"suspend-sink", kSinkName, suspended});
    if (!result.exit.succeeded()) {
      failToStart("pactl suspend-sink " + result.exit.describe() + ": " + oneLine(result.err));
    }
  }
}

void SoundServer::failToStart(const std::string& reason) {
  throw std::runtime_error("the private pulseaudio did not start: " + reason +
                           "; it printed: " + interestingLines(daemon_->stderrText()));
}

Environment SoundServer::environment() const {
  Environment environment;
  environment.set = {{"PULSE_SERVER", serverAddress()},
                     {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}};
  // A developer's own choice of devices must not leak into the tests.
  environment.unset = {"PULSE_SINK", "PULSE_SOURCE"};
  return environment;
}

Environment SoundServer::environmentWithoutServer() const {
  const std::string empty = (dir_ / "no-server").string();
  Environment environment;
  environment.set = {{"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()},
                     {"PULSE_RUNTIME_PATH", empty},
                     {"XDG_RUNTIME_DIR", empty},
                     {"XDG_CONFIG_HOME", empty},
                     {"HOME", empty}};
  environment.unset = {"PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "DISPLAY"};
  return environment;
}

CommandResult SoundServer::pactl(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"pactl", "-s", serverAddress()});
  return runCommand(std::move(arguments), environment());
}

std::vector<std::string> SoundServer::sinkNames() const {
  return secondColumn(pactl({"list", "short", "sinks"}).out);
}

std::vector<std::string> SoundServer::sourceNames() const {
  return secondColumn(pactl({"list", "short", "sources"}).out);
}

TonePlayer SoundServer::playTone(const Tone& tone) const {
  return TonePlayer(environment(), kSinkName, tone);
}

MicrophoneFeeder SoundServer::feedMicrophone(const MicrophoneSignal& signal) const {
  if (!options_.withMicrophone) {
    throw std::logic_error("this sound server was started without a microphone");
  }
  return MicrophoneFeeder(microphoneFifo(), kMicrophoneRate, signal);
}

}  // namespace quillmere::testing
