#pragma once

namespace quillmere {

// The two streaming modes; a recorder without one records to a file.
enum class StreamMode {
  systemOnly,  // --stream: system audio as raw PCM on standard output
  both,        // --stream-both: system audio and microphone as typed frames
};

// Whether the microphone's frames come without the echo of what the computer plays
// (--stream-both --echo-cancel), and with the microphone as heard beside them
// (--echo-cancel=keep).
enum class EchoCancellation { off, on, keep };

}  // namespace quillmere
