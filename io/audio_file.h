#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"
#include "util/error.h"

struct sf_private_tag;

namespace quillmere {

// Where a recording goes. A path the user names is opened as given; a default path in a shared
// directory is opened without following a symbolic link planted at its name.
struct FileLocation {
  std::filesystem::path path;
  bool followSymlinks = true;
};

// An audio file open for writing. The container follows the target's extension (.caf, .wav,
// .aif, .aiff, .flac, any letter case); the samples are stored in the processing format's sample
// type. The header is rewritten after every write, so the file is readable and complete at any
// moment. It is written under a new name beside the target and moved over the target by
// commit(), so a file already there stays untouched until then, and the new file takes its
// permission bits (and owner and group, where the process may set them). Closed by close(), or
// when the last owner lets go.
class AudioFile {
 public:
  // Creates the file under a new name in the target's directory. Throws Error naming the target
  // and the reason.
  static std::shared_ptr<AudioFile> createForWriting(const FileLocation& location,
                                                     const AudioFormat& processingFormat);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  const AudioFormat& processingFormat() const { return processingFormat_; }
  // Where the file is now: its new name until commit(), the target after.
  const std::filesystem::path& path() const { return path_; }

  // Moves the file to the target, replacing whatever is there (a link is replaced, never
  // followed). Nothing on success, else the reason.
  std::optional<Error> commit();
  // Removes a file that was never committed; the target stays as it was.
  void discard();

  // Appends the buffer's frameLength frames, or its first `frames`, at the end; the buffer must
  // be in the processing format. Nothing on success, else the reason.
  std::optional<Error> writeFromBuffer(const PcmBuffer& buffer);
  std::optional<Error> writeFrames(const PcmBuffer& buffer, std::uint32_t frames);

  // Completes the container and closes the file. Nothing on success, else the reason; later
  // writes fail.
  std::optional<Error> close();

 private:
  AudioFile(sf_private_tag* file, int fd, const AudioFormat& processingFormat,
            std::filesystem::path path, std::filesystem::path target);

  sf_private_tag* file_;
  int fd_;  // the file's descriptor, which the library owns and closes
  AudioFormat processingFormat_;
  std::filesystem::path path_;
  std::filesystem::path target_;
};

}  // namespace quillmere
