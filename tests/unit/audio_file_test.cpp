#include "io/audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "unit/test_helpers.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

const AudioFormat int16Mono16k(CommonFormat::int16, 16000, 1, true);

class AudioFileTest : public ::testing::Test {
 protected:
  // Values rise by one per frame, so a lost, repeated or shifted frame reads back as a wrong
  // number. The frame count must be above 0: make() gives nothing for an empty capacity, and its
  // result is used unchecked.
  PcmBuffer ramp(std::uint32_t frames, std::int16_t start) {
    auto buffer = PcmBuffer::make(int16Mono16k, frames);
    buffer->setFrameLength(frames);
    auto* samples = buffer->int16ChannelData()[0];
    for (std::uint32_t i = 0; i < frames; ++i)
      samples[i] = std::int16_t(start + i);
    return std::move(*buffer);
  }

  struct ReadBack {
    // Zeroed because sf_open() wants the format field to be 0 when it opens a file for reading.
    SF_INFO info{};
    std::vector<short> samples;
  };
  static ReadBack readBack(const fs::path& path) {
    ReadBack result;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &result.info);
    if (!file) {
      // With no handle to ask, sf_strerror(nullptr) gives the reason for the last failed open. The
      // empty result returned next has 0 frames, so the caller's frame count check fails as well.
      ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
      return result;
    }
    // Sized in samples, frames times channels, whereas sf_readf_short() below counts in frames.
    result.samples.resize(std::size_t(result.info.frames * result.info.channels));
    sf_readf_short(file, result.samples.data(), result.info.frames);
    sf_close(file);
    return result;
  }

  // A file already moved to its target, as a recording is once capture runs.
  static std::shared_ptr<AudioFile> created(const FileLocation& location) {
    auto file = AudioFile::createForWriting(location, int16Mono16k);
    EXPECT_FALSE(file->commit());
    return file;
  }

  std::vector<std::string> filesInDir() const { return testing::namesIn(dir_); }

  testing::TempDir temp_{"quillmere-file"};
  // Must stay below temp_: members are initialised in the order they are declared, and this one
  // reads temp_.
  const fs::path dir_ = temp_.path();
};

TEST_F(AudioFileTest, WritesEachContainerThatReadsBackExactly) {
  // The upper-case name shows that the extension's case does not matter, and .aif and .aiff must
  // give the same container.
  const struct {
    const char* name;
    int container;
  } cases[] = {{"a.caf", SF_FORMAT_CAF},
               {"a.WAV", SF_FORMAT_WAV},
               {"a.aif", SF_FORMAT_AIFF},
               {"a.aiff", SF_FORMAT_AIFF},
               {"a.flac", SF_FORMAT_FLAC}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    {
      auto file = created({path});
      EXPECT_FALSE(file->writeFromBuffer(ramp(1000, -500)));
      // Only the first 24 of the 30 frames may be written. The first ramp ends at 499 and this one
      // goes on from 500, so 1024 frames come back and the last is 523, which is 1023 - 500.
      EXPECT_FALSE(file->writeFrames(ramp(30, 500), 24));
      EXPECT_FALSE(file->close());
    }
    const ReadBack back = readBack(path);
    EXPECT_EQ(back.info.format & SF_FORMAT_TYPEMASK, c.container);
    // FLAC is lossless, so with 16-bit samples it can be held to the same exact comparison as the
    // uncompressed containers.
    EXPECT_EQ(back.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    EXPECT_EQ(back.info.samplerate, 16000);
    EXPECT_EQ(back.info.channels, 1);
    ASSERT_EQ(back.info.frames, 1024);
    for (int i = 0; i < 1024; ++i)
      ASSERT_EQ(back.samples[i], i - 500);
  }
}

// A recording killed at any moment is still a complete file: the header is true after each write.
TEST_F(AudioFileTest, IsReadableWhileStillOpen) {
  for (const char* name : {"open.caf", "open.wav", "open.aiff"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir_ / name;
    auto file = created({path});
    ASSERT_FALSE(file->writeFromBuffer(ramp(300, 0)));
    ASSERT_FALSE(file->writeFromBuffer(ramp(100, 300)));
    // The writer is still in scope and has not been closed. Two writes came before, so a header
    // filled in only by the first would show 300 frames, not 400.
    const ReadBack back = readBack(path);
    ASSERT_EQ(back.info.frames, 400);
    EXPECT_EQ(back.samples[399], 399);
  }
}

TEST_F(AudioFileTest, CafBytesCarryTheFormatAndDataChunks) {
  const fs::path path = dir_ / "bytes.caf";
  // The two bytes of each sample differ, so a swapped byte order would show. The handle is a
  // temporary, let go at the end of this statement, before the file is read.
  created({path})->writeFromBuffer(ramp(2, 0x0102));
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), "caff");
  EXPECT_NE(bytes.find("desc"), std::string::npos);
  EXPECT_NE(bytes.find("lpcm"), std::string::npos);
  const auto data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  // Big-endian samples 0x0102, 0x0103 at the end, after the data chunk's 4-byte edit count.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x01\x02\x01\x03", 4));
}

// A file already at the path stays as it was until commit() replaces it; a discarded recording
// leaves nothing behind.
TEST_F(AudioFileTest, ReplacesAFileAlreadyThereOnlyWhenCommitted) {
  const fs::path path = dir_ / "again.wav";
  created({path})->writeFromBuffer(ramp(500, 0));

  auto discarded = AudioFile::createForWriting({path}, int16Mono16k);
  EXPECT_FALSE(discarded->writeFromBuffer(ramp(3, 1)));
  // Until commit(), path() names a working file. It lies beside the target, which keeps both on
  // one file system, as a plain rename needs.
  EXPECT_NE(discarded->path(), path);
  EXPECT_EQ(discarded->path().parent_path(), dir_);
  EXPECT_EQ(readBack(path).info.frames, 500);
  discarded->discard();
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"again.wav"});

  auto file = AudioFile::createForWriting({path}, int16Mono16k);
  EXPECT_FALSE(file->writeFromBuffer(ramp(10, 7)));
  EXPECT_EQ(readBack(path).info.frames, 500);
  EXPECT_FALSE(file->commit());
  EXPECT_EQ(file->path(), path);
  // Writing goes on after the move: 10 frames from 7 to 16, then 5 from 17 to 21, make the 15
  // checked below.
  EXPECT_FALSE(file->writeFromBuffer(ramp(5, 17)));  // the same file, now at the target
  const ReadBack back = readBack(path);
  EXPECT_EQ(back.info.frames, 15);
  EXPECT_EQ(back.samples[0], 7);
  EXPECT_EQ(back.samples[14], 21);
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"again.wav"});
}

// A recording that replaces a file keeps its permission bits (a private meeting stays private),
// and its owner and group where this process may set them; a new file is its owner's alone,
// whatever the umask lets through.
TEST_F(AudioFileTest, AReplacedFileKeepsWhoMayReadIt) {
  const struct {
    const char* name;
    mode_t mode;
    bool otherOwner;  // owned by someone else, which only root may keep
  } cases[] = {
      {"private.wav", 0600, false}, {"group.wav", 0640, false}, {"theirs.wav", 0604, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    std::ofstream(path) << "an earlier recording";
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const bool root = ::geteuid() == 0;
    if (c.otherOwner && root) {
      ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    }
    auto file = AudioFile::createForWriting({path}, int16Mono16k);
    EXPECT_FALSE(file->writeFromBuffer(ramp(10, 0)));
    EXPECT_FALSE(file->commit());
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    if (c.otherOwner && root) {
      EXPECT_EQ(now.st_uid, 4321u);
      EXPECT_EQ(now.st_gid, 4322u);
    } else {
      EXPECT_EQ(now.st_uid, ::geteuid());
    }
    EXPECT_FALSE(file->close());
    EXPECT_EQ(readBack(path).info.frames, 10);
  }
  // Nothing was there: private under the usual umask, and under one that lets everything by.
  for (const mode_t mask : {mode_t(022), mode_t(0)}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    const fs::path path = dir_ / ("new" + std::to_string(mask) + ".wav");
    auto fresh = AudioFile::createForWriting({path}, int16Mono16k);
    EXPECT_FALSE(fresh->commit());
    ::umask(before);
    struct stat created {};
    ASSERT_EQ(::stat(path.c_str(), &created), 0);
    EXPECT_EQ(created.st_mode & 07777, 0600);
  }
}

TEST_F(AudioFileTest, FailsWithAClearErrorNamingTheProblem) {
  // Returns the error's text, or "no error" when nothing was thrown, which none of the
  // expectations below accept.
  const auto failure = [&](const FileLocation& location) -> std::string {
    try {
      AudioFile::createForWriting(location, int16Mono16k);
    } catch (const Error& error) {
      return error.description();
    }
    return "no error";
  };
  EXPECT_EQ(failure({dir_ / "a.mp3"}),
            "Could not create the audio file " + (dir_ / "a.mp3").string() +
                ": unsupported extension \".mp3\" (use .caf, .wav, .aif, .aiff or .flac)");
  EXPECT_NE(failure({dir_ / "noextension"}).find("the name has no extension"), std::string::npos);
  EXPECT_EQ(failure({dir_ / "missing" / "a.caf"}), "Could not create the audio file " +
                                                       (dir_ / "missing" / "a.caf").string() +
                                                       ": No such file or directory");
  // The name has a supported extension, so this gets past the extension check and fails because a
  // directory is there.
  fs::create_directory(dir_ / "folder.caf");
  EXPECT_NE(failure({dir_ / "folder.caf"}).find("Is a directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "a.mp3"));
  // The failed attempts must leave no working file behind either.
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"folder.caf"});
}

// At a default path in a shared directory a planted link is refused; at a path the user names,
// a link is replaced by the recording. Neither is ever followed.
TEST_F(AudioFileTest, RefusesAPlantedLinkOnlyWhenAskedTo) {
  const fs::path target = dir_ / "target.txt";
  std::ofstream(target) << "precious";
  const fs::path link = dir_ / "system-audio.caf";
  fs::create_symlink(target, link);
  try {
    // The false asks for a link to be refused; reaching the next line means that nothing was
    // thrown.
    AudioFile::createForWriting({link, false}, int16Mono16k);
    ADD_FAILURE() << "the link was followed";
  } catch (const Error& error) {
    EXPECT_NE(error.description().find("symbolic link"), std::string::npos);
  }
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");

  created({link, true})->writeFromBuffer(ramp(4, 0));
  // The link itself has become a regular file, and the file it pointed to keeps its content.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(readBack(link).info.frames, 4);
  std::ifstream again(target);
  again >> content;
  EXPECT_EQ(content, "precious");
}

TEST_F(AudioFileTest, RefusesABufferInAnotherFormat) {
  auto file = created({dir_ / "f.caf"});
  // Only the sample type differs, so comparing rate and channel count would not be enough to
  // refuse it.
  auto other = PcmBuffer::make(AudioFormat(CommonFormat::float32, 16000, 1, true), 4);
  other->setFrameLength(4);
  EXPECT_TRUE(file->writeFromBuffer(*other));
}

}  // namespace
}  // namespace quillmere
