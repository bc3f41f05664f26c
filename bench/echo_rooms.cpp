// The echo canceller's junction in rooms built in memory: what each room's echo keeps of its
// level once cancelled, what the near voice keeps alone and over the echo, and what it costs.
// Digital rooms are exact and quick (a table in seconds), so a change to the canceller is seen
// at once; bench/echo_cancel.py measures the same through a real sound server.
//
//   build/default/bench/echo_rooms [--rooms NAME,...] [--later MS] [--drift PPM] [--single]
//                                  [--no-skip] [--no-follow] [--agnostic] [--trace]
//                                  [--suppression low|moderate|high] [--filter normal|extended]
//                                  [--voices DIR]
//
// A room: the far end (espeak-ng voices, peaks at -6 dBFS) talks in bursts for 12 s, then the
// near end alone for 6 s, then both for 6 s. The microphone hears the far end's direct path at
// the room's delay and level, one or two reflections, the near voice, and pink noise at
// -60 dBFS. Both go through EchoJunction in 21.3 ms chunks, as the capture loop hands them over.
//
// ERLE is measured over the far end's speech from 2 s to 12 s: "plain" is the microphone's energy
// over the output's (what a listener gets; the noise bounds it), "echo" takes out of each the
// noise's energy as the output's pauses show it, so it is the echo's alone (">=" where what is
// left of the echo is within 1 dB of the noise, a bound). "early" is the echo ERLE from 0.5 to
// 2 s; "quiet" is the plain ERLE of the same room without noise, the echo's exactly. The near end
// alone and during double talk: the level of its component in the output against the voice
// high-passed as the junction does, and their correlation. --later moves every path of every room
// later: the delay estimate and the cancellers' holds meet other delays than the table's round
// ones; --drift makes every path grow longer all the time, as one heard through two clocks does.
// --trace adds each 250 ms of far speech, with noise and without.
#include <sndfile.h>
#include <soxr.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/echo_delay.h"
#include "dsp/echo_junction.h"
#include "dsp/high_pass_filter.h"

extern char** environ;

namespace {

using quillmere::EchoCanceller;
using quillmere::EchoJunction;
using Samples = std::vector<std::int16_t>;

constexpr int rate = 16000;
constexpr std::size_t chunk = 341;  // 1024 frames at 48 kHz, as the loop hands them over
constexpr double farOnlyEnd = 12, nearAloneEnd = 18, doubleTalkEnd = 24;

struct Voice {
  const char* name;
  int wordsPerMinute;
};

struct Reflection {
  int afterMs;
  double db;
};

struct Room {
  const char* name;
  int delayMs;
  double echoDb;
  std::vector<Reflection> reflections;
  Voice far, near;
  std::vector<const char*> farTexts, nearTexts;
};

const std::vector<Room> rooms = {
    {"30ms/-12dB",
     30,
     -12,
     {{23, -8}},
     {"en-us", 175},
     {"en-gb+f3", 160},
     {"Good morning, everyone, and thank you for joining at such short notice.",
      "The quarterly report shows that revenue grew in every region.",
      "We expect the new office to open in March, if the permits arrive.",
      "Next, the product roadmap for the coming year, and the launch dates we agreed."},
     {"Sorry to interrupt, but could you share the slides again? I missed the budget.",
      "I think the marketing numbers need another look before Friday."}},
    {"50ms/-6dB/2r",
     50,
     -6,
     {{23, -8}, {70, -12}},
     {"en-gb+f2", 150},
     {"en-us+m3", 185},
     {"Let us start with the customer survey, which closed on Tuesday.",
      "Most people liked the new layout, but many found the search slow.",
      "Support tickets about logging in fell by a third since the update.",
      "We will publish the full results on the wiki by the end of the week."},
     {"Do we know how many of those answers came from the new accounts?",
      "Can we break the search complaints down by browser, please?"}},
    {"100ms/-16dB",
     100,
     -16,
     {{23, -8}},
     {"en+m7", 140},
     {"en-us+f4", 170},
     {"The train leaves the station at seven fifteen every weekday morning.",
      "On Saturdays the first one is an hour later, and it stops everywhere.",
      "Tickets bought online are cheaper than those sold on board.",
      "Remember that bicycles need a reservation during the summer months."},
     {"Is there a bus from the airport that meets the last train at night?",
      "I would rather drive if the parking near the station is free."}},
    {"150ms/-6dB",
     150,
     -6,
     {{23, -8}},
     {"en-us+f2", 190},
     {"en-gb", 150},
     {"The storm is expected to reach the coast early on Thursday afternoon.",
      "Winds may gust above ninety kilometres an hour along the cliffs.",
      "Schools in the northern district will close at noon as a precaution.",
      "Residents should secure loose objects and avoid the harbour road."},
     {"Our office is right on the harbour road; should we send people home?",
      "Let me check with facilities whether the generator was tested."}},
    {"150ms/-20dB",
     150,
     -20,
     {{23, -8}},
     {"en-gb+m4", 160},
     {"en-us+f3", 180},
     {"To bake the bread, mix the flour, the water and a pinch of salt.",
      "Knead the dough for ten minutes, until it is smooth and elastic.",
      "Let it rise in a warm place for about an hour, covered with a cloth.",
      "Bake it at two hundred and twenty degrees for thirty five minutes."},
     {"Could I use whole wheat flour instead, or would it be too heavy?",
      "My oven runs hot, so I usually turn it down a little."}},
    {"200ms/-20dB/2r",
     200,
     -20,
     {{23, -8}, {70, -12}},
     {"en-us+m2", 200},
     {"en-gb+f4", 140},
     {"The library will move to the new building over the winter break.",
      "Books on the third floor will be unavailable for about two weeks.",
      "Study rooms can be booked online from the first of February.",
      "Please return borrowed laptops before the move begins."},
     {"Will the late opening hours stay the same in the new building?",
      "I hope the quiet reading room gets bigger windows this time."}},
    {"300ms/-6dB",
     300,
     -6,
     {{23, -8}},
     {"en-gb+f1", 170},
     {"en-us+m4", 160},
     {"The museum's new wing opens to the public next Saturday at ten.",
      "It holds more than two hundred paintings that have never been shown.",
      "Entry is free for children under twelve and for students.",
      "Guided tours in English start every hour from the main hall."},
     {"Are the tours also available in Spanish or in French?",
      "We could take the whole class there on the second Saturday."}},
    {"300ms/-26dB/2r",
     300,
     -26,
     {{23, -8}, {70, -12}},
     {"en+m3", 155},
     {"en-us+f1", 175},
     {"The committee met three times this month to review the proposals.",
      "Two of them were rejected because the costs were not clear.",
      "The third one, for the garden on the roof, was approved in full.",
      "Work should start in April and finish before the summer."},
     {"Who will water the garden during the holidays, though?",
      "I can ask the caretaker whether he would take that on."}},
    {"400ms/-10dB",
     400,
     -10,
     {{23, -8}},
     {"en-us", 165},
     {"en-gb+f3", 165},
     {"Remember to water the plants on the balcony while I am away.",
      "The tomatoes need more than the herbs, especially in the heat.",
      "If it rains two days in a row you can skip them entirely.",
      "The key to the shed is under the blue flower pot by the door."},
     {"Shall I also feed the cat, or is the neighbour doing that?",
      "I will send you a photo of the tomatoes every few days."}},
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "echo_rooms: %s\n", what.c_str());
  std::exit(1);
}

// One utterance as 16 kHz samples (cached as espeak-ng's WAV in `directory`).
Samples speak(const std::filesystem::path& directory, const Voice& voice, const char* text) {
  const std::size_t key = std::hash<std::string>{}(
      std::string(voice.name) + "|" + std::to_string(voice.wordsPerMinute) + "|" + text);
  const auto path = directory / (std::to_string(key) + ".wav");
  if (!std::filesystem::exists(path)) {
    const std::string speed = std::to_string(voice.wordsPerMinute);
    const std::string out = path.string() + ".part";
    const char* argv[] = {"espeak-ng", "-v",        voice.name, "-s",   speed.c_str(),
                          "-w",        out.c_str(), text,       nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      fail("cannot run espeak-ng (apt-get install espeak-ng)");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail(std::string("espeak-ng failed for voice ") + voice.name);
    std::filesystem::rename(out, path);
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file)
    fail("cannot read " + path.string());
  std::vector<float> in(std::size_t(info.frames) * std::size_t(info.channels));
  sf_readf_float(file, in.data(), info.frames);
  sf_close(file);
  std::vector<float> mono(std::size_t(info.frames));
  for (std::size_t i = 0; i < mono.size(); ++i)
    mono[i] = in[i * std::size_t(info.channels)];
  std::vector<float> resampled(mono.size() * rate / std::size_t(info.samplerate) + 64);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  if (soxr_oneshot(info.samplerate, rate, 1, mono.data(), mono.size(), nullptr, resampled.data(),
                   resampled.size(), &done, &io, nullptr, nullptr))
    fail("cannot resample " + path.string());
  resampled.resize(done);
  float peak = 1e-9f;
  for (const float v : resampled)
    peak = std::max(peak, std::abs(v));
  Samples out(resampled.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = std::int16_t(std::lround(resampled[i] / peak * 0.5 * 32767));  // -6 dBFS peaks
  return out;
}

// Utterances one after another from `from` seconds, with pauses between them, up to `until`.
void place(std::vector<double>& track, const std::vector<Samples>& utterances, double from,
           double until, const std::vector<double>& pauses) {
  auto at = std::size_t(from * rate);
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    for (std::size_t j = 0; j < utterances[i].size() && at + j < std::size_t(until * rate); ++j)
      track[at + j] += utterances[i][j];
    at += utterances[i].size() + std::size_t(pauses[i % pauses.size()] * rate);
    if (at >= std::size_t(until * rate))
      break;
  }
}

// Pink noise (Paul Kellet's economy filter over white noise) at `db` dBFS RMS.
std::vector<double> pinkNoise(std::size_t n, double db, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0, 1);
  std::vector<double> out(n);
  double b0 = 0, b1 = 0, b2 = 0, sum = 0;
  for (double& v : out) {
    const double w = white(random);
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    v = b0 + b1 + b2 + w * 0.1848;
    sum += v * v;
  }
  const double scale = 32767 * std::pow(10, db / 20) / std::sqrt(sum / double(n));
  for (double& v : out)
    v *= scale;
  return out;
}

Samples toSamples(const std::vector<double>& v) {
  Samples out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    out[i] = std::int16_t(std::clamp(std::lround(v[i]), -32768L, 32767L));
  return out;
}

double energy(std::span<const double> v) {
  double sum = 0;
  for (const double x : v)
    sum += x * x;
  return sum;
}

struct Measured {
  double plainErle, echoErle, earlyErle;
  bool echoBound, earlyBound;
  double nearAloneDb, nearAloneCorrelation, doubleTalkDb, doubleTalkCorrelation;
  double microsPerFrame;
  double sparedShare;
  std::optional<int> hold;
  // The delay estimate as the junction's own estimator makes it: when it first came, what it
  // said then, and at the end.
  double estimateAt = -1;
  int firstEstimate = -1, lastEstimate = -1;
  // The plain ERLE of each 250 ms of the far end alone where the echo sounded, for --trace.
  std::vector<std::pair<double, double>> trace;
};

struct Settings {
  EchoCanceller::Settings canceller;
  bool sideBySide = true;
  bool followPath = true;
  int laterMs = 0;      // every path of every room this much later
  double driftPpm = 0;  // every path grows this much longer per second, in millionths
};

// ERLE of the echo alone over [from, to) s: per 10 ms frame, frames where the echo is above the
// noise count; the output's noise is its energy in the frames where there is no echo at all.
std::pair<double, bool> echoErle(const std::vector<double>& echo, const std::vector<double>& noise,
                                 const std::vector<double>& out, double from, double to) {
  constexpr std::size_t frame = 160;
  double echoSum = 0, outSum = 0, quietOut = 0;
  std::size_t loud = 0, quiet = 0;
  for (auto at = std::size_t(from * rate); at + frame <= std::size_t(to * rate); at += frame) {
    const double e = energy(std::span(echo).subspan(at, frame));
    const double n = energy(std::span(noise).subspan(at, frame));
    const double o = energy(std::span(out).subspan(at, frame));
    if (e > n) {
      echoSum += e, outSum += o, ++loud;
    } else if (e < n / 1000) {
      quietOut += o, ++quiet;
    }
  }
  const double noiseInOut = quiet ? quietOut / double(quiet) * double(loud) : 0;
  const double left = outSum - noiseInOut;
  if (left < 0.26 * noiseInOut)
    return {10 * std::log10(echoSum / (0.26 * noiseInOut)), true};
  return {10 * std::log10(echoSum / left), false};
}

// The level of `clean`'s component in `out` (dB) and their correlation, over [from, to) s.
std::pair<double, double> component(const std::vector<double>& clean,
                                    const std::vector<double>& out, double from, double to) {
  double co = 0, cc = 0, oo = 0;
  for (auto i = std::size_t(from * rate); i < std::size_t(to * rate) && i < out.size(); ++i)
    co += clean[i] * out[i], cc += clean[i] * clean[i], oo += out[i] * out[i];
  return {20 * std::log10(std::max(co / cc, 1e-9)), co / std::sqrt(cc * oo)};
}

Measured measure(const Room& room, const std::filesystem::path& voices, const Settings& settings,
                 double noiseDb) {
  const std::size_t length = std::size_t(doubleTalkEnd * rate);
  std::vector<Samples> farSpeech, nearSpeech;
  for (const char* text : room.farTexts)
    farSpeech.push_back(speak(voices, room.far, text));
  for (const char* text : room.nearTexts)
    nearSpeech.push_back(speak(voices, room.near, text));

  std::vector<double> far(length), near(length), echo(length);
  place(far, farSpeech, 0.3, farOnlyEnd, {1.2, 0.8, 1.8});
  place(far, {farSpeech.back()}, nearAloneEnd + 0.2, doubleTalkEnd, {1});
  place(near, {nearSpeech[0]}, farOnlyEnd + 0.3, nearAloneEnd, {1});
  place(near, {nearSpeech[1]}, nearAloneEnd + 0.4, doubleTalkEnd, {1});
  const auto addPath = [&](int delayMs, double db) {
    const auto delay = std::size_t(delayMs * rate / 1000);
    const double gain = std::pow(10, db / 20);
    if (settings.driftPpm == 0) {
      for (std::size_t i = delay; i < length; ++i)
        echo[i] += gain * far[i - delay];
      return;
    }
    // The path grows longer (or shorter) by driftPpm: the far end read between its samples,
    // through a windowed sinc.
    constexpr int taps = 16;
    for (std::size_t i = delay + taps; i < length; ++i) {
      const double at = double(i) - double(delay) - settings.driftPpm * 1e-6 * double(i);
      const auto whole = std::ptrdiff_t(std::floor(at));
      const double fraction = at - double(whole);
      double sum = 0;
      for (int k = -taps + 1; k <= taps; ++k) {
        const std::ptrdiff_t j = whole + k;
        if (j < 0 || j >= std::ptrdiff_t(length))
          continue;
        const double x = double(k) - fraction;
        const double sinc = x == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x);
        const double window = 0.5 + 0.5 * std::cos(M_PI * x / taps);
        sum += far[std::size_t(j)] * sinc * window;
      }
      echo[i] += gain * sum;
    }
  };
  addPath(room.delayMs + settings.laterMs, room.echoDb);
  for (const Reflection& r : room.reflections)
    addPath(room.delayMs + settings.laterMs + r.afterMs, room.echoDb + r.db);
  const auto noise = pinkNoise(length, noiseDb, unsigned(room.delayMs));
  std::vector<double> mic(length);
  for (std::size_t i = 0; i < length; ++i)
    mic[i] = echo[i] + near[i] + noise[i];

  const Samples farSamples = toSamples(far), micSamples = toSamples(mic);
  Measured m{};
  quillmere::EchoDelay estimator;
  for (std::size_t at = 0; at + 160 <= length; at += 160) {
    estimator.add(std::span(farSamples).subspan(at).first<160>(),
                  std::span(micSamples).subspan(at).first<160>());
    if (const auto ms = estimator.milliseconds()) {
      if (m.firstEstimate < 0)
        m.firstEstimate = *ms, m.estimateAt = double(at) / rate;
      m.lastEstimate = *ms;
    }
  }
  EchoJunction junction(settings.canceller, settings.sideBySide, settings.followPath);
  std::vector<double> out;
  out.reserve(length);
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < length; at += chunk) {
    const std::size_t n = std::min(chunk, length - at);
    for (const auto v : junction.farEnd(std::span(farSamples).subspan(at, n)))
      out.push_back(v);
    for (const auto v : junction.nearEnd(std::span(micSamples).subspan(at, n)))
      out.push_back(v);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  out.resize(length, 0.0);

  // The near voice as the junction filters it, the reference for what the output keeps of it.
  Samples nearFiltered = toSamples(near);
  quillmere::HighPassFilter().apply(nearFiltered);
  const std::vector<double> nearReference(nearFiltered.begin(), nearFiltered.end());

  double micSum = 0, outSum = 0;
  for (auto at = std::size_t(2 * rate); at < std::size_t(farOnlyEnd * rate); at += 160) {
    if (energy(std::span(echo).subspan(at, 160)) > energy(std::span(noise).subspan(at, 160))) {
      micSum += energy(std::span(mic).subspan(at, 160));
      outSum += energy(std::span(out).subspan(at, 160));
    }
  }
  m.plainErle = 10 * std::log10(micSum / std::max(outSum, 1.0));
  for (std::size_t at = 0; at + 4000 <= std::size_t(farOnlyEnd * rate); at += 4000) {
    double micPart = 0, outPart = 0;
    for (std::size_t f = at; f < at + 4000; f += 160) {
      if (energy(std::span(echo).subspan(f, 160)) > energy(std::span(noise).subspan(f, 160))) {
        micPart += energy(std::span(mic).subspan(f, 160));
        outPart += energy(std::span(out).subspan(f, 160));
      }
    }
    if (micPart > 0)
      m.trace.emplace_back(double(at) / rate, 10 * std::log10(micPart / std::max(outPart, 1.0)));
  }
  std::tie(m.echoErle, m.echoBound) = echoErle(echo, noise, out, 2, farOnlyEnd);
  std::tie(m.earlyErle, m.earlyBound) = echoErle(echo, noise, out, 0.5, 2);
  std::tie(m.nearAloneDb, m.nearAloneCorrelation) =
      component(nearReference, out, farOnlyEnd, nearAloneEnd);
  std::tie(m.doubleTalkDb, m.doubleTalkCorrelation) =
      component(nearReference, out, nearAloneEnd, doubleTalkEnd);
  const double frames = double(length) / 160;
  m.microsPerFrame = seconds * 1e6 / frames;
  const double total = double(junction.framesCancelled() + junction.framesSpared());
  m.sparedShare = total > 0 ? double(junction.framesSpared()) / total : 0;
  m.hold = junction.settledHoldMs();
  return m;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    parts.push_back(part);
  return parts;
}

std::string erle(double value, bool bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%.1f", bound ? ">=" : "", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::vector<std::string> only;
  bool trace = false;
  std::filesystem::path voices =
      std::filesystem::temp_directory_path() / "quillmere-echo-rooms-voices";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        fail(arg + " needs a value");
      return argv[++i];
    };
    const auto number = [&](const std::string& text) {
      char* end = nullptr;
      const double parsed = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0')
        fail(arg + " needs a number, not '" + text + "'");
      return parsed;
    };
    if (arg == "--rooms")
      only = split(value());
    else if (arg == "--trace")
      trace = true;
    else if (arg == "--later")
      settings.laterMs = int(number(value()));
    else if (arg == "--drift")
      settings.driftPpm = number(value());
    else if (arg == "--single")
      settings.sideBySide = false;
    else if (arg == "--no-follow")
      settings.followPath = false;
    else if (arg == "--agnostic")
      settings.canceller.delayAgnostic = true;
    else if (arg == "--no-skip")
      settings.canceller.skipSilence = false;
    else if (arg == "--voices")
      voices = value();
    else if (arg == "--suppression") {
      const std::string v = value();
      settings.canceller.suppression = v == "low"    ? EchoCanceller::Suppression::low
                                       : v == "high" ? EchoCanceller::Suppression::high
                                                     : EchoCanceller::Suppression::moderate;
    } else if (arg == "--filter") {
      settings.canceller.filter =
          value() == "normal" ? EchoCanceller::Filter::normal : EchoCanceller::Filter::extended;
    } else {
      fail("unknown argument " + arg);
    }
  }
  std::filesystem::create_directories(voices);

  std::printf("%-16s %7s %9s %9s %7s %6s %13s %13s %7s %6s  %s\n", "room", "plain", "echo", "early",
              "quiet", "hold", "alone dB/r", "double dB/r", "us/fr", "spared", "estimate");
  double worst = 1e9;
  for (const Room& room : rooms) {
    if (!only.empty() && std::find(only.begin(), only.end(), room.name) == only.end())
      continue;
    const Measured m = measure(room, voices, settings, -60);
    // The same room without noise: the echo's ERLE exactly, where the noise bounds it above.
    const Measured quiet = measure(room, voices, settings, -150);
    worst = std::min(worst, m.echoBound ? quiet.plainErle : m.echoErle);
    std::printf(
        "%-16s %7.1f %9s %9s %7.1f %6s %6.1f/%.3f %6.1f/%.3f %7.1f %5.0f%%  %d at %.2f s, "
        "%d\n",
        room.name, m.plainErle, erle(m.echoErle, m.echoBound).c_str(),
        erle(m.earlyErle, m.earlyBound).c_str(), quiet.plainErle,
        m.hold ? std::to_string(*m.hold).c_str() : "-", m.nearAloneDb, m.nearAloneCorrelation,
        m.doubleTalkDb, m.doubleTalkCorrelation, m.microsPerFrame, 100 * m.sparedShare,
        m.firstEstimate, m.estimateAt, m.lastEstimate);
    if (trace) {
      std::printf("  ");
      for (const auto& [at, db] : m.trace)
        std::printf(" %.2f:%.0f", at, db);
      std::printf("\n  quiet:");
      for (const auto& [at, db] : quiet.trace)
        std::printf(" %.2f:%.0f", at, db);
      std::printf("\n");
    }
  }
  std::printf("worst echo ERLE from 2 s (without noise where the noise bounds it): %.1f dB\n",
              worst);
  return 0;
}
