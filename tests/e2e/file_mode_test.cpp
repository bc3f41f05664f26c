// Timed recordings into files, run as a parent would run them, read back with libsndfile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "e2e/recording.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
constexpr int rate = 16000;

class FileMode : public OnEachServer {
 protected:
  // Runs the tool to its end, the way a parent would.
  std::unique_ptr<ChildProcess> runTool(std::vector<std::string> args, Environment extra = {},
                                        std::optional<fs::path> cwd = {}) {
    Environment environment = server_.environment();
    environment.merge(extra);
    auto tool = startTool(std::move(args), environment, std::move(cwd));
    const ExitResult result = tool->wait(60s);
    last_ = result;
    return tool;
  }

  SoundServer server_{{.kind = kind()}};
  TempDir dir_;
  ExitResult last_;
};

// A relative path and a duration: "STARTED", then "DONE:" with the absolute path; the file
// holds 16 kHz mono 16-bit audio of the tone played, as long as the recording lasted.
TEST_P(FileMode, RecordsWhatIsPlayedIntoEachContainer) {
  TonePlayer player = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 30});
  const struct {
    const char* name;
    int container;
  } cases[] = {{"rec.caf", SF_FORMAT_CAF}, {"rec.wav", SF_FORMAT_WAV}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = runTool({c.name, "2"}, {}, dir_.path());
    EXPECT_TRUE(last_.exited && last_.exitStatus == 0) << last_.describe();
    const fs::path absolute = dir_ / c.name;
    EXPECT_EQ(tool->stderrText(), "STARTED\nDONE:" + absolute.string() + "\n");
    EXPECT_EQ(tool->stdoutSize(), 0u);
    const Recording recording = readRecording(absolute);
    ASSERT_TRUE(recording.readable);
    EXPECT_EQ(recording.info.format, c.container | SF_FORMAT_PCM_16);
    EXPECT_EQ(recording.info.samplerate, 16000);
    EXPECT_EQ(recording.info.channels, 1);
    // Two seconds, give or take the capture's chunks at either end.
    EXPECT_NEAR(double(recording.info.frames), 2.0 * rate, 0.05 * rate);
    const auto middle = std::span(recording.samples)
                            .subspan(recording.samples.size() / 4, recording.samples.size() / 2);
    EXPECT_NEAR(dominantFrequency(middle, rate), 1000, 0.5);
    EXPECT_NEAR(toneLevelDbfs(middle, 1000, rate), -6.02, 0.1);
  }
}

// Without a path the file goes to $TMPDIR; a duration that is not a number means 10 seconds.
// Both run at once, so the two ten-second recordings cost ten seconds. Under the usual umask
// (022) each is its owner's alone.
TEST_P(FileMode, DefaultPathAndDefaultDuration) {
  const mode_t umaskBefore = ::umask(022);  // the children inherit it
  Environment tmpdir;
  tmpdir.set["TMPDIR"] = dir_.path().string() + "//";
  Environment environment = server_.environment();
  environment.merge(tmpdir);
  auto byDefault = startTool({}, environment);
  auto notANumber = startTool({(dir_ / "letters.wav").string(), "ten"}, server_.environment());
  ::umask(umaskBefore);
  for (auto* tool : {byDefault.get(), notANumber.get()}) {
    const ExitResult result = tool->wait(30s);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  }
  const fs::path defaultPath = dir_ / "system-audio.caf";
  EXPECT_EQ(byDefault->stderrText(), "STARTED\nDONE:" + defaultPath.string() + "\n");
  for (const fs::path& path : {defaultPath, dir_ / "letters.wav"}) {
    SCOPED_TRACE(path);
    const Recording recording = readRecording(path);
    ASSERT_TRUE(recording.readable);
    EXPECT_NEAR(double(recording.info.frames), 10.0 * rate, 0.05 * rate);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A file already at the path is replaced, never appended to; a zero duration still makes a
// complete file; a path with non-ASCII letters comes back byte for byte after "DONE:".
TEST_P(FileMode, ReplacesZeroDurationAndNonAsciiPaths) {
  const fs::path existing = dir_ / "old.wav";
  std::ofstream(existing) << std::string(100000, 'x');
  runTool({existing.string(), "0"});
  EXPECT_TRUE(last_.exited && last_.exitStatus == 0) << last_.describe();
  const Recording replaced = readRecording(existing);
  ASSERT_TRUE(replaced.readable);
  EXPECT_LT(replaced.info.frames, 0.2 * rate);
  EXPECT_LT(fs::file_size(existing), 100000u);

  const fs::path unicode =
      dir_ / "zapis\xE2\x80\x94\xD0\xB7\xD0\xB2\xD1\x83\xD0\xBA \xE2\x9C\x93.caf";
  auto tool = runTool({unicode.string(), "0.5"});
  EXPECT_TRUE(last_.exited && last_.exitStatus == 0) << last_.describe();
  EXPECT_EQ(tool->stderrText(), "STARTED\nDONE:" + unicode.string() + "\n");
  EXPECT_TRUE(readRecording(unicode).readable);
}

// What cannot work fails at once with one "ERROR:" line and exit status 1; a bad duration is
// refused before a file exists.
TEST_P(FileMode, RefusesWhatCannotWork) {
  std::ofstream(dir_ / "plain-file") << "not a directory";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string errorStart;
    fs::path mustNotExist;
  } cases[] = {
      {"UnknownExtension",
       {(dir_ / "out.mp3").string(), "1"},
       "ERROR:Could not create the audio file " + (dir_ / "out.mp3").string() +
           ": unsupported extension \".mp3\"",
       dir_ / "out.mp3"},
      {"NoDirectory",
       {(dir_ / "plain-file" / "out.caf").string(), "1"},
       "ERROR:Could not create the audio file " + (dir_ / "plain-file" / "out.caf").string() +
           ": Not a directory",
       dir_ / "plain-file" / "out.caf"},
      {"Infinite",
       {(dir_ / "inf.caf").string(), "inf"},
       "ERROR:Invalid duration inf seconds",
       dir_ / "inf.caf"},
      {"NotANumber",
       {(dir_ / "nan.caf").string(), "nan"},
       "ERROR:Invalid duration nan seconds",
       dir_ / "nan.caf"},
      {"Negative",
       {(dir_ / "neg.caf").string(), "-1"},
       "ERROR:Invalid duration -1 seconds",
       dir_ / "neg.caf"},
      {"TooLong",
       {(dir_ / "long.caf").string(), "1e300"},
       "ERROR:Invalid duration 1e+300 seconds",
       dir_ / "long.caf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = runTool(c.args);
    EXPECT_TRUE(last_.exited && last_.exitStatus == 1) << last_.describe();
    const std::string err = tool->stderrText();
    EXPECT_TRUE(err.starts_with(c.errorStart)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(c.mustNotExist));
  }
}

// At the default path a symbolic link planted at the file's name is refused, never followed.
TEST_P(FileMode, RefusesALinkPlantedAtTheDefaultPath) {
  const fs::path target = dir_ / "victim.txt";
  std::ofstream(target) << "precious";
  fs::create_symlink(target, dir_ / "system-audio.caf");
  Environment tmpdir;
  tmpdir.set["TMPDIR"] = dir_.path().string();
  auto tool = runTool({}, tmpdir);
  EXPECT_TRUE(last_.exited && last_.exitStatus == 1) << last_.describe();
  EXPECT_NE(tool->stderrText().find("symbolic link"), std::string::npos) << tool->stderrText();
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
}

// Killed in the middle, a recording is still a readable file with the audio up to the kill.
TEST_P(FileMode, SurvivesBeingKilled) {
  TonePlayer player = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 30});
  const fs::path path = dir_ / "killed.caf";
  auto tool = startTool({path.string(), "60"}, server_.environment());
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  // About a second of audio on disk.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(path) || fs::file_size(path) < 32000)) {
    tool->tryWait(20ms);
  }
  tool->sendSignal(SIGTERM);
  const ExitResult result = tool->wait(10s);
  EXPECT_TRUE(result.signaled && result.signal == SIGTERM) << result.describe();
  EXPECT_EQ(tool->stderrText(), "STARTED\n");

  const Recording recording = readRecording(path);
  ASSERT_TRUE(recording.readable);
  EXPECT_GE(recording.info.frames, rate / 2);
  // The header counts exactly the samples on disk: nothing written is lost to the reader.
  EXPECT_LE(fs::file_size(path) - std::uintmax_t(recording.info.frames) * 2, 4096u);
  const auto middle = std::span(recording.samples)
                          .subspan(recording.samples.size() / 4, recording.samples.size() / 2);
  EXPECT_NEAR(dominantFrequency(middle, rate), 1000, 0.5);
}

QUILLMERE_ON_EACH_SERVER(FileMode);

}  // namespace
}  // namespace quillmere::testing
