/*
 * Runs a private PulseAudio or PipeWire server for tests in a directory of its own and controls it
 * from outside through the pactl command. Construction writes the configuration files, launches
 * the daemons one after another and polls until each step answers, then creates the requested
 * devices. Everything after that goes through pactl(), whose text output is parsed for names,
 * indexes and process ids. The list of daemons, the module index kept for each device and the
 * helper processes per sink are shared state: kill() empties them and start() fills them again.
 * Daemons must be launched in dependency order, because shutdown walks the same list backwards.
 */
#include "support/sound_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillmere::testing {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Applies to each process separately, so stopping several stubborn daemons can take a multiple of
// this.
constexpr auto kStopGrace = std::chrono::seconds(5);
// Pause between two readiness checks, and also the timeout for the short tryWait() calls that
// fetch an exit result.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The explicit flush matters: buffered text reaches the file there, so a full disk or a file that
// could not be opened turns into an exception instead of a daemon starting with half a
// configuration.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  if (!file.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Connecting is the test, not the existence of the socket's file, because a file can be there
// before or after anybody listens on it. A refused or missing socket is false and can be polled
// again; a path that is too long throws, since no amount of waiting would cure it.
bool socketAccepts(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    throw std::runtime_error("the server socket path is too long for a unix socket: " + text);
  }
  // Copies the terminating zero too, which is why a path of exactly sizeof sun_path characters was
  // refused above.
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
    // "E:" has to open the line, while "[E]" may stand behind other text such as a timestamp.
    if (line.starts_with("E:") || line.find("[E]") != std::string::npos) {
      errors += line + "\n";
    }
  }
  return oneLine(errors.empty() ? log : errors);
}

// Splits on tabs alone, so names with spaces stay whole: "3<tab>speaker<tab>module.c" gives
// "speaker". Lines without a second column are skipped, and an empty table gives an empty list.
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

// Finds the first line that starts with the field's name, a colon and a space, and returns the
// rest. For "Default Sink: speaker" the prefix is 12 + 2 characters long, leaving "speaker". An
// absent field gives an empty string, as does the empty output of a failed command.
std::string infoField(const std::string& info, const std::string& field) {
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field + ": "))
      return line.substr(field.size() + 2);
  }
  return "";
}

}  // namespace

const char* toString(ServerKind kind) {
  return kind == ServerKind::pulseaudio ? "PulseAudio" : "PipeWire";
}

// If a step here throws, the destructor does not run; the daemons already launched are then ended
// by the destruction of their ChildProcess members, which kills a child that still runs.
SoundServer::SoundServer(SoundServerOptions options)
    : options_(options),
      dir_(options.kind == ServerKind::pulseaudio ? "quillmere-pulse" : "quillmere-pw") {
  if (dir_.path().string().find_first_of(" \t\n") != std::string::npos) {
    // PULSE_SERVER holds a whitespace-separated list of servers.
    throw std::runtime_error("the sound server's directory must not contain whitespace: " +
                             dir_.path().string() + " (set TMPDIR elsewhere)");
  }
  // These devices are only noted here and made in start(), so restart() makes them again. Devices
  // added later are not noted and do not come back after a restart.
  if (options_.withSink)
    initialDevices_.push_back({kSinkName, true, kSinkRate, kSinkChannels});
  if (options_.withMicrophone)
    initialDevices_.push_back({kMicrophoneName, false, kMicrophoneRate, 1});
  writeFiles();
  start();
}

// The recorders go first because they are clients of the server. The daemons then stop in the
// reverse of their launch order, so none loses a service it depends on while it is still shutting
// down.
SoundServer::~SoundServer() {
  wakers_.clear();
  // Clients of the PulseAudio protocol first, then the session manager, the graph, the bus.
  for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon)
    (*daemon)->terminate(kStopGrace);
  if (bus_)
    bus_->terminate(kStopGrace);
}

// Must agree with where the daemon listens: for PulseAudio the socket named in server.pa, for
// PipeWire the place that follows from the runtime directories set in daemonEnvironment().
std::string SoundServer::serverAddress() const {
  if (kind() == ServerKind::pulseaudio)
    return "unix:" + (dir_ / "native").string();
  return "unix:" + (dir_ / "runtime" / "pulse" / "native").string();
}

// The daemon launched last: pulseaudio itself, or pipewire-pulse, or wireplumber when no
// PulseAudio server was asked for. Needs a started server, as the list is empty between kill() and
// restart().
pid_t SoundServer::pid() const {
  return daemons_.back()->pid();
}

// Text of daemons ended by kill() comes first, then that of the current ones, so a log spans
// restarts. The bus's output is not part of it.
std::string SoundServer::log() const {
  std::string text = earlierLogs_;
  for (const auto& daemon : daemons_)
    text += daemon->stderrText();
  return text;
}

// The one place that decides this path: load() hands it to the server's module and
// feedMicrophone() to the writer, and both must mean the same FIFO.
fs::path SoundServer::microphoneFifo(const std::string& microphone) const {
  return dir_ / (microphone + ".fifo");
}

void SoundServer::writeFiles() const {
  // Nothing is ever put into "no-server" here; environmentWithoutServer() points clients at it so
  // that they find no socket.
  for (const char* name : {"home", "runtime", "state", "config", "cache", "data", "no-server"}) {
    fs::create_directory(dir_ / name);
  }
  // Owner access alone (0700), as is required of a directory used as XDG_RUNTIME_DIR.
  fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  // Clients never start a daemon of their own, nor write a cookie into the real home.
  writeFile(dir_ / "client.conf",
            "autospawn = no\nauto-connect-localhost = no\n"
            "auto-connect-display = no\ncookie-file = " +
                (dir_ / "client-cookie").string() + "\n");
  if (kind() == ServerKind::pulseaudio) {
    // Pure defaults, whatever /etc/pulse/daemon.conf says on this machine; only the socket is
    // loaded at start, every device comes through the protocol like PipeWire's.
    writeFile(dir_ / "daemon.conf", "; private test server: built-in defaults only\n");
    // Anonymous access lets clients in without a shared cookie. The socket's path has to match
    // serverAddress() and the one startPulseAudio() waits for.
    writeFile(dir_ / "server.pa",
              "load-module module-native-protocol-unix socket=" + (dir_ / "native").string() +
                  " auth-anonymous=1 auth-cookie-enabled=0\n");
    return;
  }
  // PipeWire reads only these files: the private graph, its PulseAudio server, its session
  // manager (a copy of the stock one, cut down), and a private bus.
  const fs::path source = QUILLMERE_TEST_SERVERS_DIR "/pipewire";
  const fs::path pipewire = dir_ / "config" / "pipewire";
  const fs::path wireplumber = dir_ / "config" / "wireplumber";
  fs::create_directories(pipewire);
  for (const char* name : {"pipewire.conf", "pipewire-pulse.conf"})
    fs::copy_file(source / name, pipewire / name);
  fs::copy_file("/usr/share/pipewire/client.conf", pipewire / "client.conf");
  fs::copy("/usr/share/wireplumber", wireplumber, fs::copy_options::recursive);
  // The recursive copy just before may have put a stock wireplumber.conf here already, and
  // copy_file throws on an existing target unless told to overwrite. This copy must therefore come
  // after that one.
  fs::copy_file(source / "wireplumber.conf", wireplumber / "wireplumber.conf",
                fs::copy_options::overwrite_existing);
  fs::create_directories(wireplumber / "main.lua.d");
  fs::copy_file(source / "51-private.lua", wireplumber / "main.lua.d" / "51-private.lua");
  // The bus's socket path is known only at run time, so it is filled into a template. If the
  // placeholder is not found, replace() gets npos as its position and throws std::out_of_range.
  std::string bus = readFile(source / "session-bus.conf");
  const std::string placeholder = "@BUS_SOCKET@";
  bus.replace(bus.find(placeholder), placeholder.size(), (dir_ / "bus").string());
  writeFile(dir_ / "session-bus.conf", bus);
}

// The surroundings of the daemons, as opposed to environment(), which is for their clients. Every
// directory a daemon might read or write leads into the private one.
Environment SoundServer::daemonEnvironment() const {
  const fs::path& dir = dir_.path();
  Environment environment;
  environment.set = {
      {"HOME", (dir / "home").string()},
      {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"XDG_STATE_HOME", (dir / "state").string()},
      {"XDG_CACHE_HOME", (dir / "cache").string()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"PULSE_CLIENTCONFIG", (dir / "client.conf").string()},
      // Keeps the daemons off the user's buses, where a real server may own its names.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "bus").string()},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-system-bus").string()},
      {"LANG", "C.UTF-8"},
  };
  if (kind() == ServerKind::pulseaudio) {
    // map::merge keeps an existing entry when a key occurs twice, so a key already set above could
    // not be overridden here; these are all new ones.
    environment.set.merge(std::map<std::string, std::string>{
        {"PULSE_RUNTIME_PATH", (dir / "runtime").string()},
        {"PULSE_STATE_PATH", (dir / "state").string()},
        {"PULSE_CONFIG_PATH", (dir / "config").string()},
        {"PULSE_CONFIG", (dir / "daemon.conf").string()},
    });
  } else {
    environment.set.merge(std::map<std::string, std::string>{
        {"PIPEWIRE_RUNTIME_DIR", (dir / "runtime").string()},
        {"PULSE_RUNTIME_PATH", (dir / "runtime" / "pulse").string()},
        {"PIPEWIRE_CONFIG_DIR", (dir / "config" / "pipewire").string()},
        {"WIREPLUMBER_CONFIG_DIR", (dir / "config" / "wireplumber").string()},
    });
  }
  // Drops the test's own variables except PATH, so a developer's settings cannot reach the
  // daemons.
  environment.clean = true;
  return environment;
}

// Starts one process in the private directory, with stdout discarded and stderr collected for
// log(). The bus is kept apart from the other daemons: kill() leaves it running and waitFor() does
// not watch it. The others are appended in launch order, which pid() and the destructor rely on.
ChildProcess& SoundServer::launch(const std::string& name, std::vector<std::string> argv) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.workingDirectory = dir_.path();
  options.environment = daemonEnvironment();
  options.captureStdout = false;
  auto child = std::make_unique<ChildProcess>(std::move(options));
  // Taken before the move; moving the unique_ptr leaves the object itself where it is, so the
  // reference stays valid.
  ChildProcess& started = *child;
  if (name == "dbus-daemon") {
    bus_ = std::move(child);
  } else {
    daemons_.push_back(std::move(child));
  }
  return started;
}

// Polls until ready() is true. A daemon that has ended is reported at once with its exit status
// instead of letting the deadline run out. The condition is tried before the deadline is looked
// at, so it gets at least one chance, and a slow ready() can overrun the deadline by its own
// duration.
void SoundServer::waitFor(const std::string& what, Clock::time_point deadline,
                          const std::function<bool()>& ready) {
  while (!ready()) {
    for (const auto& daemon : daemons_) {
      // running() was false, so the child has ended and tryWait() is expected to hold a result to
      // dereference.
      if (!daemon->running())
        failToStart(daemon->name() + " " + daemon->tryWait(kPollInterval)->describe());
    }
    if (Clock::now() > deadline)
      failToStart(what + " did not happen in time");
    std::this_thread::sleep_for(kPollInterval);
  }
}

void SoundServer::start() {
  // One deadline for the whole start: time spent on an early step is missing from the later ones.
  const auto deadline = Clock::now() + options_.startTimeout;
  if (kind() == ServerKind::pulseaudio) {
    startPulseAudio(deadline);
  } else {
    startPipeWire(deadline);
  }
  if (kind() == ServerKind::pipewire && !options_.pulseServer)
    return;  // no devices either: they are made through the PulseAudio protocol
  // A real request is the proof of readiness. For PipeWire it is also the first wait for
  // pipewire-pulse, which startPipeWire() launches without waiting.
  waitFor("the PulseAudio protocol answering", deadline,
          [&] { return pactl({"info"}).exit.succeeded(); });
  for (const Device& device : initialDevices_)
    load(device);
  // Set explicitly once all devices exist, so the defaults do not depend on which device the
  // server saw first.
  if (options_.withSink)
    setDefaultSink(kSinkName);
  if (options_.withMicrophone)
    setDefaultSource(kMicrophoneName);
}

void SoundServer::startPulseAudio(Clock::time_point deadline) {
  // pulseaudio warns that root should use --system, but runs. Realtime and nice levels are
  // left alone so that it behaves as it does for an ordinary user.
  launch("pulseaudio", {"pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
                        "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                        "--log-target=stderr", "-F", (dir_ / "server.pa").string()});
  // "-n" skips the machine's default script and "-F" runs server.pa, which opens this socket. The
  // negative idle time keeps the daemon alive while no client is connected.
  waitFor("the socket accepting", deadline, [&] { return socketAccepts(dir_ / "native"); });
}

void SoundServer::startPipeWire(Clock::time_point deadline) {
  // After kill() the bus is normally still up and is used again; it is launched anew only if it is
  // missing or has ended.
  if (!bus_ || !bus_->running()) {
    launch("dbus-daemon", {"dbus-daemon", "--config-file=" + (dir_ / "session-bus.conf").string(),
                           "--nofork", "--nopidfile", "--nosyslog"});
    waitFor("the session bus socket", deadline, [&] { return socketAccepts(dir_ / "bus"); });
  }
  // The graph's socket must accept before the session manager starts, since that connects to it as
  // a client.
  launch("pipewire", {"pipewire"});
  waitFor("the graph's socket", deadline,
          [&] { return socketAccepts(dir_ / "runtime" / "pipewire-0"); });
  // The session manager is ready once it has made the "default" metadata.
  launch("wireplumber", {"wireplumber"});
  // A failed or timed-out pw-cli simply lacks the text and is tried again. Its own limit of 5 s
  // keeps one hanging call from blocking the loop for good.
  waitFor("the session manager's defaults", deadline, [&] {
    const CommandResult metadata =
        runCommand({"pw-cli", "ls", "Metadata"}, daemonEnvironment(), std::chrono::seconds(5));
    return metadata.out.find("metadata.name = \"default\"") != std::string::npos;
  });
  if (options_.pulseServer)
    launch("pipewire-pulse", {"pipewire-pulse"});
}

// Makes a null sink or a FIFO-fed microphone by loading a server module, and remembers the module
// under the device's name. Throws with pactl's own message if the server refuses.
void SoundServer::load(const Device& device) {
  std::vector<std::string> arguments;
  if (device.sink) {
    arguments = {"load-module",
                 "module-null-sink",
                 "sink_name=" + device.name,
                 "format=float32le",
                 "rate=" + std::to_string(device.rate),
                 "channels=" + std::to_string(device.channels)};
    // PulseAudio: when a new player joins, a rewinding sink renders the start of its sound again
    // and its monitor skips what was rendered first, cutting into the sound's first
    // milliseconds. (PipeWire accepts the argument and has no rewinds anyway.)
    arguments.push_back("norewinds=1");
  } else {
    // PulseAudio's module makes the FIFO itself and refuses one that already exists. It reads
    // the FIFO only while somebody records from it; while nobody writes, recorders get nothing
    // (PipeWire's gives silence at the graph's pace).
    fs::remove(microphoneFifo(device.name));
    arguments = {"load-module",
                 "module-pipe-source",
                 "source_name=" + device.name,
                 "file=" + microphoneFifo(device.name).string(),
                 "format=s16le",
                 "rate=" + std::to_string(device.rate),
                 "channels=1"};
  }
  const CommandResult result = pactl(arguments);
  if (!result.exit.succeeded()) {
    throw std::runtime_error("cannot make " + device.name + ": pactl " + result.exit.describe() +
                             ": " + oneLine(result.err));
  }
  // pactl prints the index of the new module; removeDevice() needs it to unload exactly this one.
  modules_[device.name] = oneLine(result.out);
  // The recorder gets a fresh deadline, because sinks can also be added long after the server's
  // start.
  if (device.sink && kind() == ServerKind::pulseaudio && options_.keepSinksAwake)
    wakeSink(device, Clock::now() + options_.startTimeout);
}

// Keeps a sink from going idle by recording its monitor for as long as the sink exists. The
// recorder must be seen connected before the sink is suspended and resumed, as the resumed clock
// is to follow the recorder. Until it is stored at the end, the recorder belongs to a local
// pointer, so a failure on the way kills it.
void SoundServer::wakeSink(const Device& sink, Clock::time_point deadline) {
  ChildOptions recorder;
  const std::string client = "quillmere-test-waker-" + sink.name;
  // In the monitor's own format, so the server converts nothing for it, nor sets the sink to
  // another rate when it wakes.
  recorder.argv = {"parec",
                   "-d",
                   sink.name + ".monitor",
                   "--raw",
                   "--format=float32le",
                   "--rate=" + std::to_string(sink.rate),
                   "--channels=" + std::to_string(sink.channels),
                   "--latency-msec=20",
                   "--client-name=" + client};
  recorder.environment = environment();
  recorder.captureStdout = false;
  auto waker = std::make_unique<ChildProcess>(std::move(recorder));
  // The sink's name is part of the client name, which tells the recorders of several sinks apart
  // in this listing.
  while (pactl({"list", "source-outputs"}).out.find(client) == std::string::npos) {
    if (!waker->running()) {
      failToStart("the monitor recorder that keeps " + sink.name + " awake " +
                  waker->tryWait(kPollInterval)->describe() + ": " + oneLine(waker->stderrText()));
    }
    if (Clock::now() > deadline)
      failToStart("the monitor recorder that keeps " + sink.name + " awake did not connect");
    // Serves as the pause between checks and, unlike a plain sleep, returns early if the recorder
    // ends.
    waker->tryWait(kPollInterval);
  }
  // Resuming restarts the sink's clock, at the recorder's pace now rather than two seconds on.
  for (const char* suspended : {"1", "0"}) {
    const CommandResult result = pactl({"suspend-sink", sink.name, suspended});
    if (!result.exit.succeeded()) {
      failToStart("pactl suspend-sink " + result.exit.describe() + ": " + oneLine(result.err));
    }
  }
  wakers_[sink.name] = std::move(waker);
}

// The sink is gone after kill(), and restart() does not make it again.
void SoundServer::addSink(const std::string& name, int rate, int channels) {
  load({name, true, rate, channels});
}

// Makes a sink that writes into a FIFO and runs as fast as the FIFO is read, so the reader's pace
// becomes the device's clock. The sink has no recorder to keep it awake.
void SoundServer::addClockedSink(const std::string& name, double pace) {
  if (kind() != ServerKind::pulseaudio)
    throw std::logic_error("only PulseAudio's pipe sink takes its reader as its clock");
  const fs::path fifo = dir_.path() / (name + ".sink.fifo");
  // Clears away a leftover from an earlier sink of this name; removing a file that does not exist
  // is no error.
  fs::remove(fifo);
  const CommandResult result =
      pactl({"load-module", "module-pipe-sink", "sink_name=" + name, "file=" + fifo.string(),
             "format=float32le", "rate=48000", "channels=2", "use_system_clock_for_timing=no"});
  if (!result.exit.succeeded())
    throw std::runtime_error("cannot make " + name + ": " + oneLine(result.err));
  modules_[name] = oneLine(result.out);
  // 48000 frames of 2 channels of 4-byte floats make 48000 * 8 = 384000 bytes per second. The
  // rate, channels and format given to the module must change together with this figure. The
  // reader comes after the module, which creates the FIFO.
  clocks_[name] = std::make_unique<PacedReader>(fifo, 48000.0 * 8, pace);
}

void SoundServer::addMicrophone(const std::string& name, int rate) {
  load({name, false, rate, 1});
}

// Works for devices made by load() or addClockedSink(), whose modules are recorded. Those of
// addEchoRoom() are not and raise the logic_error.
void SoundServer::removeDevice(const std::string& name) {
  const auto module = modules_.find(name);
  if (module == modules_.end())
    throw std::logic_error("this server has no device " + name + " of the test's making");
  // The helpers let go of the device before its module is unloaded; erasing a name that has none
  // does nothing.
  wakers_.erase(name);
  clocks_.erase(name);
  const CommandResult result = pactl({"unload-module", module->second});
  if (!result.exit.succeeded())
    throw std::runtime_error("cannot remove " + name + ": " + oneLine(result.err));
  // Forgotten only after the server agreed, so a failed unload can be tried again.
  modules_.erase(module);
}

void SoundServer::setDefaultSink(const std::string& name) {
  const CommandResult result = pactl({"set-default-sink", name});
  if (!result.exit.succeeded())
    throw std::runtime_error("cannot make " + name + " the default: " + oneLine(result.err));
}

void SoundServer::setDefaultSource(const std::string& name) {
  const CommandResult result = pactl({"set-default-source", name});
  if (!result.exit.succeeded())
    throw std::runtime_error("cannot make " + name + " the default: " + oneLine(result.err));
}

// Ends the server as a crash would, without a chance to clean up. The bus and the files stay for
// restart().
void SoundServer::kill() {
  wakers_.clear();
  clocks_.clear();
  for (auto& daemon : daemons_) {
    daemon->sendSignal(SIGKILL);
    daemon->wait(kStopGrace);
    // Read after wait(), when the daemon has ended, and saved because the next step destroys the
    // object that holds it.
    earlierLogs_ += daemon->stderrText();
  }
  daemons_.clear();
  // The indexes belonged to the dead server; a new one hands out its own.
  modules_.clear();
}

// Works on a running server as well as after kill(). The configuration files are used as they are,
// and of the devices only the initial ones return.
void SoundServer::restart() {
  if (!daemons_.empty())
    kill();
  start();
}

// Does not return: callers go on as if the failed condition had been dealt with.
void SoundServer::failToStart(const std::string& reason) {
  throw std::runtime_error(std::string("the private ") + toString(kind()) + " did not start: " +
                           reason + "; it printed: " + interestingLines(log()));
}

// What a client needs to reach this server. Unlike the daemons' environment it is not a clean one:
// the variables are laid over the test's own.
Environment SoundServer::environment(Protocol protocol) const {
  Environment environment;
  // PipeWire's own socket by its absolute path, so the library never falls back to a
  // machine-wide daemon; where the PulseAudio protocol is wanted, a path where nothing answers.
  const bool native = kind() == ServerKind::pipewire && protocol == Protocol::native;
  environment.set = {{"PULSE_SERVER", serverAddress()},
                     {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()},
                     {"PIPEWIRE_REMOTE", native ? (dir_ / "runtime" / "pipewire-0").string()
                                                : (dir_ / "no-pipewire").string()}};
  // A developer's own choice of devices must not leak into the tests.
  environment.unset = {"PULSE_SINK", "PULSE_SOURCE", "PIPEWIRE_NODE"};
  return environment;
}

// Closes each route by which a client could find a server: sockets and home directories lead to an
// empty directory, and client.conf forbids starting a daemon. DISPLAY goes too, because PulseAudio
// clients can read a server address from the X11 display.
Environment SoundServer::environmentWithoutServer() const {
  const std::string empty = (dir_ / "no-server").string();
  Environment environment;
  environment.set = {{"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()},
                     {"PIPEWIRE_REMOTE", empty + "/pipewire-0"},
                     {"PULSE_RUNTIME_PATH", empty},
                     {"XDG_RUNTIME_DIR", empty},
                     {"XDG_CONFIG_HOME", empty},
                     {"HOME", empty}};
  environment.unset = {"PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "DISPLAY"};
  return environment;
}

// Runs pactl against this server, so {"info"} becomes "pactl -s unix:... info". A failure is not
// thrown but left in the result for the caller to check; a call is killed after runCommand()'s
// default of 10 s.
CommandResult SoundServer::pactl(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"pactl", "-s", serverAddress()});
  return runCommand(std::move(arguments), environment());
}

// A failed pactl is not told apart from a server without sinks: both give an empty list.
std::vector<std::string> SoundServer::sinkNames() const {
  return secondColumn(pactl({"list", "short", "sinks"}).out);
}

// Includes the monitors of the sinks, which the protocol lists as sources.
std::vector<std::string> SoundServer::sourceNames() const {
  return secondColumn(pactl({"list", "short", "sources"}).out);
}

// Empty if the server does not answer or names no default.
std::string SoundServer::defaultSinkName() const {
  return infoField(pactl({"info"}).out, "Default Sink");
}

std::string SoundServer::defaultSourceName() const {
  return infoField(pactl({"info"}).out, "Default Source");
}

// Builds a microphone that hears the played sound late and at another level: a loopback carries
// the monitor into a separate room sink after the delay, and that sink's monitor, remapped to a
// source with its own name, becomes the default source. The modules are not recorded, so they last
// until the server ends.
void SoundServer::addEchoRoom(int delayMs, double gainDb) {
  const auto load = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "load-module");
    const CommandResult loaded = pactl(arguments);
    if (!loaded.exit.succeeded())
      throw std::runtime_error("cannot load " + arguments[1] + ": " + loaded.err);
    // Cuts the line end off the printed index, "23\n" becoming "23", because the index is compared
    // with a whole line below.
    return loaded.out.substr(0, loaded.out.find_first_of("\r\n"));
  };
  load({"module-null-sink", "sink_name=" + std::string(kRoomSink), "rate=48000", "channels=1",
        "format=float32le"});
  const std::string loopback = load(
      {"module-loopback", "source=" + std::string(kMonitorName), "sink=" + std::string(kRoomSink),
       "latency_msec=" + std::to_string(delayMs), "source_dont_move=true", "sink_dont_move=true"});
  // The echo's level is the loopback's own volume.
  const std::string gain = std::to_string(std::pow(10.0, gainDb / 20));
  bool leveled = false;
  // The loopback's stream may appear only some time after its module was loaded, so the search is
  // repeated, up to 100 times with 20 ms between tries.
  for (int attempt = 0; attempt < 100 && !leveled; ++attempt) {
    std::istringstream inputs(pactl({"list", "sink-inputs"}).out);
    std::string index;
    for (std::string line; std::getline(inputs, line) && !leveled;) {
      // Strips the indentation. On a blank line find_first_not_of gives npos, and the erase
      // empties the line.
      line.erase(0, line.find_first_not_of(" \t"));
      // An input's header comes before its "Owner Module" line, so index is that of the block
      // being read when the module matches.
      if (line.starts_with("Sink Input #"))
        index = line.substr(12);
      else if (line == "Owner Module: " + loopback)
        leveled = pactl({"set-sink-input-volume", index, gain}).exit.succeeded();
    }
    if (!leveled)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!leveled)
    throw std::runtime_error("cannot find the room's loopback to set its level");
  load({"module-remap-source", "master=" + std::string(kRoomSink) + ".monitor",
        "source_name=" + std::string(kRoomMicrophone)});
  setDefaultSource(kRoomMicrophone);
}

// Joins two listings: source-outputs refer to their source by index, and the short list of sources
// supplies the names. A new entry starts at each "Source Output #" header, and the lines after it
// fill in the last entry.
std::vector<SoundServer::RecordStreamInfo> SoundServer::recordStreams() const {
  std::map<std::string, std::string> sourceByIndex;
  {
    std::istringstream lines(pactl({"list", "short", "sources"}).out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, name;
      if (fields >> index >> name)
        sourceByIndex[index] = name;
    }
  }
  std::vector<RecordStreamInfo> streams;
  std::istringstream lines(pactl({"list", "source-outputs"}).out);
  for (std::string line; std::getline(lines, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.starts_with("Source Output #")) {
      streams.push_back({.index = std::stoi(line.substr(15))});
    } else if (streams.empty()) {
      // Before the first header there is no entry to fill, and back() on an empty vector would be
      // undefined.
      continue;
    } else if (line.starts_with("Source: ")) {
      const std::string index = line.substr(8);
      // A source that is missing from the earlier listing, for instance one made between the two
      // calls, is given by its bare index.
      streams.back().source = sourceByIndex.count(index) ? sourceByIndex[index] : index;
    } else if (line.starts_with("application.process.id = \"")) {
      // The prefix has 26 characters, and stol stops at the closing quote: 4711" gives 4711.
      streams.back().pid = pid_t(std::stol(line.substr(26)));
    }
  }
  return streams;
}

// Returns the first stream that belongs to the process, or -1 if it has none. The whole line is
// compared, so process 12 is not mistaken for 123.
int SoundServer::sinkInputOf(pid_t pid) const {
  int index = -1;
  std::istringstream lines(pactl({"list", "sink-inputs"}).out);
  for (std::string line; std::getline(lines, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.starts_with("Sink Input #"))
      index = std::stoi(line.substr(12));
    else if (line == "application.process.id = \"" + std::to_string(pid) + "\"")
      return index;
  }
  return -1;
}

// Looks up the index of the sink in the stream's block, then that sink's name in the short list.
// Empty if the stream or its sink no longer exists, since an empty index matches no row.
std::string SoundServer::sinkOfInput(int index) const {
  std::string sinkIndex;
  bool inIt = false;
  std::istringstream lines(pactl({"list", "sink-inputs"}).out);
  for (std::string line; std::getline(lines, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.starts_with("Sink Input #"))
      inIt = std::stoi(line.substr(12)) == index;
    else if (inIt && line.starts_with("Sink: "))
      sinkIndex = line.substr(6);
  }
  std::istringstream sinks(pactl({"list", "short", "sinks"}).out);
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream fields(line);
    std::string number, name;
    if (fields >> number >> name && number == sinkIndex)
      return name;
  }
  return "";
}

void SoundServer::moveSinkInput(int index, const std::string& sink) {
  // PipeWire's session manager carries a move out after pactl has returned, and on a loaded
  // machine it at times lets one go (seen with streams started on a named output): the stream
  // stays where it was. The move is asked again, every 2 s, until the server has made it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int asked = 0;
  do {
    const CommandResult result = pactl({"move-sink-input", std::to_string(index), sink});
    if (!result.exit.succeeded())
      throw std::runtime_error("cannot move sink input " + std::to_string(index) + ": " +
                               oneLine(result.err));
    ++asked;
    const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < retry) {
      if (sinkOfInput(index) == sink)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } while (std::chrono::steady_clock::now() < deadline);
  throw std::runtime_error("sink input " + std::to_string(index) + " is still on '" +
                           sinkOfInput(index) + "' after " + std::to_string(asked) + " moves to " +
                           sink);
}

// One entry per stream, in pactl's order: a process recording twice from one source yields its
// name twice, and one that records nothing yields an empty list.
std::vector<std::string> SoundServer::recordStreamSources(pid_t pid) const {
  std::vector<std::string> sources;
  for (const auto& stream : recordStreams()) {
    if (stream.pid == pid)
      sources.push_back(stream.source);
  }
  return sources;
}

// Connects to PulseAudio's text command interface and hands the caller a descriptor that it then
// owns.
UniqueFd SoundServer::openCommandLine() const {
  if (kind() != ServerKind::pulseaudio)
    throw std::runtime_error("only PulseAudio has a command line of its own");
  const fs::path socket = dir_ / "cli";
  // The socket's file stands for the loaded module, so later calls connect without loading it
  // again. pactl returns after the module is loaded, so the connect needs no polling.
  if (!fs::exists(socket)) {
    const CommandResult loaded =
        pactl({"load-module", "module-cli-protocol-unix", "socket=" + socket.string()});
    if (!loaded.exit.succeeded())
      throw std::runtime_error("cannot load the command line module: " + loaded.err);
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed, so copying at most one byte less than the field holds leaves a
  // terminating zero.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot reach the command line: " + std::string(std::strerror(errno)));
  return fd;
}

// Reads the configured part of the sink's latency line: "Latency: 0 usec, configured 20000 usec"
// gives 20. Nothing is returned for an unknown sink, a line without that part, or a configured
// value of 0. It relies on "Name: " preceding "Latency: " within a sink's block.
std::optional<double> SoundServer::configuredLatencyMs(const std::string& sink) const {
  std::istringstream lines(pactl({"list", "sinks"}).out);
  std::string current;
  for (std::string line; std::getline(lines, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.starts_with("Name: ")) {
      current = line.substr(6);
    } else if (current == sink && line.starts_with("Latency: ")) {
      const auto configured = line.find("configured ");
      if (configured == std::string::npos)
        return std::nullopt;
      const double usec = std::stod(line.substr(configured + 11));
      return usec > 0 ? std::optional(usec / 1000) : std::nullopt;
    }
  }
  return std::nullopt;
}

TonePlayer SoundServer::playTone(const Tone& tone, const std::string& sink) const {
  return TonePlayer(environment(), sink, tone);
}

// The name is checked first because the FIFO exists only once the device's module has made it.
// After kill() the names are forgotten, so feeding needs a restarted server.
MicrophoneFeeder SoundServer::feedMicrophone(const MicrophoneSignal& signal,
                                             const std::string& microphone) const {
  if (!modules_.contains(microphone)) {
    throw std::logic_error("this sound server has no microphone " + microphone);
  }
  return MicrophoneFeeder(microphoneFifo(microphone), kMicrophoneRate, signal);
}

}  // namespace quillmere::testing
