/*
 * Creates audio files through libsndfile and appends PCM buffers to them. createForWriting picks
 * the container from the extension and the encoding from the sample type, checks the pair, and
 * only then opens the path and hands the descriptor to the library. The AudioFile it returns owns
 * that handle until its destructor. Creation failures are thrown, while write failures are
 * returned.
 */
#include "platform/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace quillmere {

namespace {

constexpr const char* errorDomain = "AudioFile";

std::optional<int> containerFor(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the unsigned char parameter.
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

// Gives the encoding that stores samples in their own type, or nothing when the container has none
// here: FLAC is accepted for int16 only.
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
  // writeFromBuffer passes only plane 0 to the library, so several channels must be interleaved in
  // it. With one channel the two layouts are the same, and either is accepted.
  if (!encoding || (!processingFormat.isInterleaved() && processingFormat.channelCount() > 1)) {
    throw cannotCreate(path, "this container cannot hold the sample format");
  }

  SF_INFO info{};
  info.samplerate = int(processingFormat.sampleRate());
  info.channels = int(processingFormat.channelCount());
  info.format = *container | *encoding;
  // The format checks come before the open because O_TRUNC empties an existing file at once; a
  // refused format leaves that file as it was.
  if (!sf_format_check(&info))
    throw cannotCreate(path, "the container refuses the sample format");

  // The descriptor is opened here so the symbolic-link rule is ours, not the library's.
  int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  // O_NOFOLLOW covers only the last component of the path; links among its directories are still
  // followed.
  if (!location.followSymlinks)
    flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    // ELOOP also reports too many links along a path, so when links are allowed it gets the
    // system's own text below.
    if (err == ELOOP && !location.followSymlinks) {
      throw cannotCreate(path, "a symbolic link stands at that name; refusing to follow it");
    }
    throw cannotCreate(path, std::strerror(err));
  }
  // SF_TRUE gives the descriptor to the library, so sf_close closes it too.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!file) {
    // There is no handle to ask after a failed open; a null argument gets the library's reason for
    // that failure.
    const std::string why = sf_strerror(nullptr);
    ::close(fd);
    throw cannotCreate(path, why);
  }
  // Rewrite the header after every write: a recording killed at any moment stays readable.
  sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<AudioFile>(new AudioFile(file, processingFormat));
}

AudioFile::AudioFile(SNDFILE* file, const AudioFormat& processingFormat)
    : file_(file), processingFormat_(processingFormat) {}

AudioFile::~AudioFile() {
  sf_close(file_);
}

std::optional<Error> AudioFile::writeFromBuffer(const PcmBuffer& buffer) {
  // The cast below trusts the sample type of processingFormat_, so a buffer in another format
  // would be read as the wrong type.
  if (buffer.format() != processingFormat_) {
    return Error(errorDomain, 2, "The buffer is not in the file's processing format");
  }
  const sf_count_t frames = buffer.frameLength();
  if (frames == 0)
    return std::nullopt;
  const void* data = buffer.plane(0).data();
  sf_count_t done = 0;
  // The writef calls count frames, not samples: 480 stereo frames are 960 values read from data,
  // and success returns 480.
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
  // A short count is an error even though some frames may already be in the file; nothing is
  // retried.
  if (done != frames)
    return Error(errorDomain, 3, std::string("Could not write audio: ") + sf_strerror(file_));
  return std::nullopt;
}

}  // namespace quillmere
