#include <cstring>

#include "platform/output.h"
#include "recorder/audio_recorder.h"
#include "recorder/frame_header.h"

namespace quillmere {

void AudioRecorder::writeFramedToStdout(PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                                        const AudioFormat& outFmt, std::uint8_t frameType) {
  const auto payload = convertToInt16PCM(inputBuf, inputFmt, outFmt);
  if (!payload)
    return;
  // A payload the length field cannot describe is never produced: buffers are far smaller.
  if (payload->size() > UINT32_MAX)
    return;
  const auto header = frameHeader(frameType, std::uint32_t(payload->size()));

  // One write per frame: header and payload joined, so the other queue cannot come between them.
  // Joined before the lock, which then covers the write alone.
  std::vector<std::byte> frame(header.size() + payload->size());
  std::memcpy(frame.data(), header.data(), header.size());
  std::memcpy(frame.data() + header.size(), payload->data(), payload->size());
  std::lock_guard lock(stdoutLock);
  writeAll(stdoutFd_, frame);
}

}  // namespace quillmere
