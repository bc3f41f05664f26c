#include "recorder/audio_recorder.h"

namespace quillmere {

void AudioRecorder::didOutputSampleBuffer(CaptureStream& /*stream*/,
                                          const SampleBuffer& sampleBuffer, StreamOutputType type) {
  // Unwanted buffers go before anything is read from them.
  std::uint8_t frameType = 0;
  if (type == StreamOutputType::audio) {
    frameType = 1;
  } else if (type == StreamOutputType::microphone) {
    frameType = 2;
  } else if (type == StreamOutputType::heardMicrophone) {
    frameType = 3;
  } else {
    return;
  }
  if (type != StreamOutputType::audio && streamMode != StreamMode::both)
    return;

  const std::int64_t n = sampleBuffer.numSamples();
  // The copy counts frames in a signed 32-bit number; a longer buffer cannot be taken in.
  if (n <= 0 || n > INT32_MAX)
    return;
  const FormatDescription* description = sampleBuffer.formatDescription();
  if (!description || !description->streamDescription)
    return;
  const auto inputFmt = AudioFormat::fromStreamDescription(*description->streamDescription);
  if (!inputFmt)
    return;
  // Each queue keeps its buffer from one delivery to the next and makes a new one only for
  // another format or a longer delivery, so steady capture allocates nothing here.
  std::optional<PcmBuffer>& inputBuf =
      type == StreamOutputType::audio ? systemScratch_ : micScratch_;
  if (!inputBuf || inputBuf->format() != *inputFmt ||
      inputBuf->frameCapacity() < std::uint32_t(n)) {
    inputBuf = PcmBuffer::make(*inputFmt, std::uint32_t(n));
    if (!inputBuf)
      return;
  }
  inputBuf->setFrameLength(std::uint32_t(n));
  AudioBufferList& list = inputBuf->mutableAudioBufferList();
  if (sampleBuffer.copyPcmDataIntoAudioBufferList(0, std::int32_t(n), list) != copyPcmDataOk) {
    return;
  }

  const AudioFormat& outFmt = outputFormat_;
  if (!streamMode) {
    writeToFile(*inputBuf, *inputFmt, outFmt);
  } else if (*streamMode == StreamMode::systemOnly) {
    writeRawToStdout(*inputBuf, *inputFmt, outFmt);
  } else {
    writeFramedToStdout(*inputBuf, *inputFmt, outFmt, frameType);
  }
}

void AudioRecorder::didStopWithError(CaptureStream& /*stream*/, const Error& error) {
  outcome_.set(error);
}

}  // namespace quillmere
