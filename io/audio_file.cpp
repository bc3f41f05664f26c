#include "io/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace quillmere {

namespace {

constexpr const char* errorDomain = "AudioFile";

// A leading dot alone makes no extension, so a file named just ".wav" gives nothing here and
// createForWriting() refuses it.
std::optional<int> containerFor(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // Lowercased so that "Take.WAV" matches; the lambda takes unsigned char because tolower() is
  // undefined for the negative values a non-ASCII byte can have.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (extension == ".caf")
    return SF_FORMAT_CAF;
  if (extension == ".wav")
    return SF_FORMAT_WAV;
  if (extension == ".aif" || extension == ".aiff")
    return SF_FORMAT_AIFF;
  if (extension == ".flac")
    return SF_FORMAT_FLAC;
  return std::nullopt;
}

// FLAC holds integers of at most 24 bits, so 32-bit and floating samples would lose precision
// there and get no encoding; the other containers take all four types.
std::optional<int> encodingFor(CommonFormat type, int container) {
  switch (type) {
    case CommonFormat::int16:
      return SF_FORMAT_PCM_16;
    case CommonFormat::int32:
      if (container == SF_FORMAT_FLAC)
        return std::nullopt;
      return SF_FORMAT_PCM_32;
    case CommonFormat::float32:
      if (container == SF_FORMAT_FLAC)
        return std::nullopt;
      return SF_FORMAT_FLOAT;
    case CommonFormat::float64:
      if (container == SF_FORMAT_FLAC)
        return std::nullopt;
      return SF_FORMAT_DOUBLE;
  }
  return std::nullopt;
}

Error cannotCreate(const std::filesystem::path& path, const std::string& why) {
  return Error(errorDomain, 1, "Could not create the audio file " + path.string() + ": " + why);
}

// A name nobody else uses in the target's directory: hidden, and marked as unfinished.
std::filesystem::path partialName(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  // The same directory normally means the same file system, which commit() needs: rename() cannot
  // move a file across two.
  return target.parent_path() / (".quillmere-" + std::string(suffix) + ".partial");
}

}  // namespace

std::shared_ptr<AudioFile> AudioFile::createForWriting(const FileLocation& location,
                                                       const AudioFormat& processingFormat) {
  const auto& path = location.path;
  const auto container = containerFor(path);
  if (!container) {
    const std::string extension = path.extension().string();
    throw cannotCreate(path, (extension.empty() ? std::string("the name has no extension")
                                                : "unsupported extension \"" + extension + "\"") +
                                 " (use .caf, .wav, .aif, .aiff or .flac)");
  }
  const auto encoding = encodingFor(processingFormat.commonFormat(), *container);
  if (!encoding || (!processingFormat.isInterleaved() && processingFormat.channelCount() > 1)) {
    throw cannotCreate(path, "this container cannot hold the sample format");
  }

  SF_INFO info{};
  info.samplerate = int(processingFormat.sampleRate());
  info.channels = int(processingFormat.channelCount());
  info.format = *container | *encoding;
  if (!sf_format_check(&info))
    throw cannotCreate(path, "the container refuses the sample format");

  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    // The recording would replace it, not follow it; still, a link planted in a shared
    // directory at the name the user did not choose is somebody's trap.
    if (S_ISLNK(existing.st_mode) && !location.followSymlinks)
      throw cannotCreate(path, "a symbolic link stands at that name; refusing to follow it");
    if (S_ISDIR(existing.st_mode))
      throw cannotCreate(path, std::strerror(EISDIR));
  }

  // A new file that nobody else can have opened: O_EXCL, and never through a link. Readable by
  // its owner alone: a meeting recorded on a shared machine is nobody else's.
  std::filesystem::path partial;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    partial = partialName(path);
    fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0)
    throw cannotCreate(path, std::strerror(errno));
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!file) {
    const std::string why = sf_strerror(nullptr);
    ::close(fd);
    ::unlink(partial.c_str());
    throw cannotCreate(path, why);
  }
  // Rewrite the header after every write: a recording killed at any moment stays readable.
  sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  return std::shared_ptr<AudioFile>(new AudioFile(file, fd, processingFormat, partial, path));
}

AudioFile::AudioFile(SNDFILE* file, int fd, const AudioFormat& processingFormat,
                     std::filesystem::path path, std::filesystem::path target)
    : file_(file),
      fd_(fd),
      processingFormat_(processingFormat),
      path_(std::move(path)),
      target_(std::move(target)) {}

// An error from this close() is lost, so call close() first to learn of it. Without commit() or
// discard() the file stays behind under its partial name.
AudioFile::~AudioFile() {
  close();
}

std::optional<Error> AudioFile::commit() {
  if (path_ == target_)
    return std::nullopt;
  // A recording that replaces a file keeps who may read it: a private one stays private. The
  // owner and group too, where this process may give them (root may, others may not, and the
  // file is then theirs, as a new file would be).
  struct stat replaced {};
  // file_ is tested because fd_ is valid only until sf_close(). Permissions are set before the
  // rename, so the new file does not first appear at the target with its creation mode.
  if (file_ && ::lstat(target_.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
    [[maybe_unused]] const int owned = ::fchown(fd_, replaced.st_uid, replaced.st_gid);
    if (::fchmod(fd_, replaced.st_mode & 0777) != 0)
      return cannotCreate(target_, std::strerror(errno));
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    return cannotCreate(target_, std::strerror(errno));
  // Equal paths make a second commit() succeed without doing anything and keep discard() from
  // deleting the finished recording.
  path_ = target_;
  return std::nullopt;
}

void AudioFile::discard() {
  if (path_ != target_)
    ::unlink(path_.c_str());
}

std::optional<Error> AudioFile::writeFromBuffer(const PcmBuffer& buffer) {
  return writeFrames(buffer, buffer.frameLength());
}

std::optional<Error> AudioFile::writeFrames(const PcmBuffer& buffer, std::uint32_t count) {
  if (buffer.format() != processingFormat_) {
    return Error(errorDomain, 2, "The buffer is not in the file's processing format");
  }
  if (!file_)
    return Error(errorDomain, 3, "Could not write audio to " + target_.string() + ": closed");
  const sf_count_t frames = std::min(count, buffer.frameLength());
  if (frames == 0)
    return std::nullopt;
  const void* data = buffer.plane(0).data();
  // Cleared so that a value left by an earlier call is not reported as the cause of this failure.
  errno = 0;
  sf_count_t done = 0;
  // The writef calls count frames, not samples: 480 stereo frames read 960 values from data.
  switch (processingFormat_.commonFormat()) {
    case CommonFormat::int16:
      done = sf_writef_short(file_, static_cast<const short*>(data), frames);
      break;
    case CommonFormat::int32:
      done = sf_writef_int(file_, static_cast<const int*>(data), frames);
      break;
    case CommonFormat::float32:
      done = sf_writef_float(file_, static_cast<const float*>(data), frames);
      break;
    case CommonFormat::float64:
      done = sf_writef_double(file_, static_cast<const double*>(data), frames);
      break;
  }
  if (done != frames) {
    // The system's reason when there is one ("No space left on device"), else the library's.
    const std::string why = errno ? std::strerror(errno) : sf_strerror(file_);
    return Error(errorDomain, 3, "Could not write audio to " + target_.string() + ": " + why);
  }
  return std::nullopt;
}

std::optional<Error> AudioFile::close() {
  if (!file_)
    return std::nullopt;
  errno = 0;
  const int status = sf_close(file_);
  // Cleared before the status is looked at: sf_close() frees the handle even when it reports an
  // error, so the destructor's close() must find null.
  file_ = nullptr;
  if (status != 0) {
    // With the handle gone, the library's text has to come from the status number.
    const std::string why = errno ? std::strerror(errno) : sf_error_number(status);
    return Error(errorDomain, 4, "Could not complete " + target_.string() + ": " + why);
  }
  return std::nullopt;
}

}  // namespace quillmere
