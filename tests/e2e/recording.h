/*
 * Reads a whole sound file into memory as 16-bit samples; failure to open shows only as readable
 * staying false.
 */
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quillmere::testing {

// A recording as an independent reader (libsndfile) sees it.
struct Recording {
  // Zeroed because sf_open expects format 0 when reading.
  SF_INFO info{};
  std::vector<std::int16_t> samples;
  bool readable = false;
};

inline Recording readRecording(const std::filesystem::path& path) {
  Recording recording;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &recording.info);
  if (!file)
    return recording;
  recording.readable = true;
  // Interleaved: 8000 stereo frames need 16000 values, though the read below counts frames.
  recording.samples.resize(std::size_t(recording.info.frames * recording.info.channels));
  sf_readf_short(file, recording.samples.data(), recording.info.frames);
  sf_close(file);
  return recording;
}

}  // namespace quillmere::testing
