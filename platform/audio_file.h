#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/audio_format.h"
#include "platform/error.h"
#include "platform/pcm_buffer.h"

struct sf_private_tag;

namespace quillmere {

// Where a recording goes. A path the user names is opened as given; a default path in a shared
// directory is opened without following a symbolic link planted at its name.
struct FileLocation {
  std::filesystem::path path;
  bool followSymlinks = true;
};

// An audio file open for writing. The container follows the extension (.caf, .wav, .aif, .aiff,
// .flac, any letter case); the samples are stored in the processing format's sample type. The
// header is rewritten after every write, so the file is readable and complete at any moment.
// Closed when the last owner lets go.
class AudioFile {
 public:
  // Creates the file, replacing one already there. Throws Error naming the path and the reason.
  static std::shared_ptr<AudioFile> createForWriting(const FileLocation& location,
                                                     const AudioFormat& processingFormat);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  const AudioFormat& processingFormat() const { return processingFormat_; }

  // Appends the buffer's frameLength frames at the end; the buffer must be in the processing
  // format. Nothing on success, else the reason.
  std::optional<Error> writeFromBuffer(const PcmBuffer& buffer);

 private:
  AudioFile(sf_private_tag* file, const AudioFormat& processingFormat);

  sf_private_tag* file_;
  AudioFormat processingFormat_;
};

}  // namespace quillmere
