/*
 * Feeds sample buffers straight into a recorder that writes to a pipe, then checks the bytes that
 * come out. In the mode for both sources a buffer becomes a frame: one type byte, a four-byte
 * little-endian length, then 16-bit samples; with system audio alone the samples come bare. A test
 * builds a Harness, delivers its buffers and reads the output with finish(), which has to come
 * last because it destroys the recorder. The drop table sends an unusable buffer and then a good
 * one through the same recorder, so state left behind by the first would show in the output of the
 * second.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "fakes/fake_capture_service.h"
#include "recorder/audio_recorder.h"
#include "unit/test_helpers.h"

namespace quillmere {
namespace {

using testing::FakeCaptureService;
using testing::makeSampleBuffer;
using testing::PipeCapture;
using testing::toInt16;

// Already at the output's rate and channel count, so buffers in this format keep their sample
// count and only the sample type changes: 0.25 becomes 0.25 * 32768 = 8192.
const AudioFormat float32Mono16k(CommonFormat::float32, 16000, 1, true);
const AudioFormat float32Stereo48k(CommonFormat::float32, 48000, 2, true);

// A recorder whose standard output is a pipe, fed directly as the capture service feeds it.
struct Harness {
  explicit Harness(std::optional<StreamMode> mode) {
    recorder = mode ? std::make_unique<AudioRecorder>(service, *mode, out.writeFd())
                    : std::make_unique<AudioRecorder>(service, true, out.writeFd());
  }
  void deliver(const SampleBuffer& buffer, StreamOutputType type) {
    recorder->didOutputSampleBuffer(*stream, buffer, type);
  }
  // Everything written: the recorder (and its hold on the pipe) goes first.
  std::vector<std::byte> finish() {
    // No deliver() may follow, since the recorder pointer is null from here on.
    recorder.reset();
    return out.finish();
  }

  // The order of these fields matters: stream is made from service, and members are destroyed in
  // reverse, so the recorder goes before the pipe and the service it was built with.
  FakeCaptureService service;
  PipeCapture out;
  std::shared_ptr<CaptureStream> stream = service.makeStream({}, {});
  std::unique_ptr<AudioRecorder> recorder;
};

SampleBuffer constant(std::size_t frames, double value,
                      const AudioFormat& format = float32Mono16k) {
  // One value per channel and frame: 480 stereo frames take 960 values.
  return makeSampleBuffer(format, std::vector<double>(frames * format.channelCount(), value));
}

// Stops at the end of the bytes when there are fewer than count, so short output fails the
// comparison instead of being read past its end. Each byte leaves a space behind it, which is why
// the expected strings end in one.
std::string hex(const std::vector<std::byte>& bytes, std::size_t count) {
  std::string text;
  // Two digits, the space and the terminating null.
  char digits[4];
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02x ", unsigned(bytes[i]));
    text += digits;
  }
  return text;
}

TEST(FramedOutput, HeadersCarryTypeAndLittleEndianLength) {
  // The length counts bytes, not samples: 320 samples are 640 bytes, 0x280, sent as 80 02 00 00.
  // The 40000 samples make 80000 bytes, 0x13880, so that the third length byte is used too.
  const struct {
    StreamOutputType type;
    std::size_t samples;
    const char* header;
  } cases[] = {{StreamOutputType::audio, 320, "01 80 02 00 00 "},
               {StreamOutputType::microphone, 160, "02 40 01 00 00 "},
               {StreamOutputType::audio, 1, "01 02 00 00 00 "},
               {StreamOutputType::microphone, 40000, "02 80 38 01 00 "}};
  for (const auto& c : cases) {
    Harness h(StreamMode::both);
    h.deliver(constant(c.samples, 0.25), c.type);
    const auto bytes = h.finish();
    EXPECT_EQ(hex(bytes, 5), c.header);
    // Has to stop the test on failure: front() and back() below need at least one sample.
    ASSERT_EQ(bytes.size(), 5 + 2 * c.samples);
    const auto payload = toInt16({bytes.begin() + 5, bytes.end()});
    EXPECT_EQ(payload.front(), 8192);
    EXPECT_EQ(payload.back(), 8192);
  }
}

// Two sources, interleaved as capture delivers them, faster than the reader takes them: a reader
// that takes a header, then exactly its length, stays in step to the end, and every frame holds
// only its own source's samples.
TEST(FramedOutput, FramesFromTwoSourcesStayWhole) {
  Harness h(StreamMode::both);
  constexpr int perSource = 400;
  for (int i = 0; i < perSource; ++i) {
    // Lengths run through 160 to 166 samples here and 170 to 174 for the microphone, so a reader
    // cannot stay in step by assuming one fixed frame size.
    h.deliver(constant(160 + i % 7, 0.5), StreamOutputType::audio);
    h.deliver(constant(170 + i % 5, -0.5), StreamOutputType::microphone);
  }
  const auto bytes = h.finish();

  std::size_t at = 0;
  // Indexed by the type byte, so slot 0 stays unused; the check that type is 1 or 2 keeps the
  // index in range.
  int frames[3] = {0, 0, 0};
  while (at < bytes.size()) {
    // The header must be complete before it is read, and the payload is checked the same way
    // before its iterators are formed.
    ASSERT_LE(at + 5, bytes.size());
    const auto type = std::uint8_t(bytes[at]);
    const std::uint32_t length = std::uint32_t(bytes[at + 1]) | std::uint32_t(bytes[at + 2]) << 8 |
                                 std::uint32_t(bytes[at + 3]) << 16 |
                                 std::uint32_t(bytes[at + 4]) << 24;
    ASSERT_TRUE(type == 1 || type == 2) << "at byte " << at;
    ASSERT_LE(at + 5 + length, bytes.size());
    ASSERT_EQ(length % 2, 0u);
    const auto payload = toInt16({bytes.begin() + at + 5, bytes.begin() + at + 5 + length});
    for (auto sample : payload)
      ASSERT_EQ(sample, type == 1 ? 16384 : -16384);
    ++frames[type];
    at += 5 + length;
  }
  EXPECT_EQ(frames[1], perSource);
  EXPECT_EQ(frames[2], perSource);
}

TEST(RawOutput, WritesBareSamplesConvertedTo16kMono) {
  Harness h(StreamMode::systemOnly);
  // The second buffer comes in another format than the first, so the recorder has to follow a
  // change of format within one run.
  h.deliver(constant(480, 0.25, float32Stereo48k), StreamOutputType::audio);
  h.deliver(constant(3, -0.5), StreamOutputType::audio);
  const auto samples = toInt16(h.finish());
  // 480 frames at 48 kHz are 160 at 16 kHz (the capacity, 161, is never filled).
  ASSERT_EQ(samples.size(), 163u);
  // Index 80 lies in the middle of the resampled buffer, away from its edges, and may be off by 2.
  // Samples 160 to 162 come from the second buffer, which needs no rate conversion, so they must
  // be exact.
  EXPECT_NEAR(samples[80], 8192, 2);
  EXPECT_EQ(samples[160], -16384);
  EXPECT_EQ(samples[162], -16384);
}

struct DropCase {
  // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::optional<StreamMode> mode;
  StreamOutputType type;
  // A function, so that the buffer is made inside the test that uses it.
  std::function<SampleBuffer()> buffer;
  // Test names say which case failed; the bytes of the struct would not.
  friend void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
};

// Only the format id differs from float32Mono16k, so nothing else can be the reason for the drop.
// It reads that constant during static initialization, so it must stay below it in the same file.
const StreamBasicDescription aac = [] {
  auto asbd = float32Mono16k.streamDescription();
  asbd.formatId = 0x61616320;
  return asbd;
}();

const DropCase dropCases[] = {
    {"ScreenBuffer", StreamMode::both, StreamOutputType::screen, [] { return constant(10, 0.5); }},
    {"UnknownType", StreamMode::both, StreamOutputType(7), [] { return constant(10, 0.5); }},
    {"MicrophoneWhenSystemOnly", StreamMode::systemOnly, StreamOutputType::microphone,
     [] { return constant(10, 0.5); }},
    {"NoSamples", StreamMode::systemOnly, StreamOutputType::audio,
     [] { return SampleBuffer(0, FormatDescription{float32Mono16k.streamDescription()}, {{}}); }},
    {"NegativeCount", StreamMode::both, StreamOutputType::audio,
     [] { return SampleBuffer(-5, FormatDescription{float32Mono16k.streamDescription()}, {{}}); }},
    {"NoFormatDescription", StreamMode::both, StreamOutputType::audio,
     [] { return SampleBuffer(4, std::nullopt, {std::vector<std::byte>(16)}); }},
    {"NotAudio", StreamMode::both, StreamOutputType::audio,
     [] { return SampleBuffer(4, FormatDescription{}, {std::vector<std::byte>(16)}); }},
    {"NotPcm", StreamMode::both, StreamOutputType::audio,
     [] { return SampleBuffer(4, FormatDescription{aac}, {std::vector<std::byte>(16)}); }},
    {"CopyFails", StreamMode::systemOnly, StreamOutputType::audio,
     [] {
       // 400 mono float32 frames need 1600 bytes and only 16 are there. In the cases above with 4
       // samples, 16 bytes are just enough, so there the format is what is wrong.
       return SampleBuffer(400, FormatDescription{float32Mono16k.streamDescription()},
                           {std::vector<std::byte>(16)});
     }},
};

class Drops : public ::testing::TestWithParam<DropCase> {};

// An unusable buffer leaves no trace, and the next one is written as usual.
TEST_P(Drops, LeaveNoTraceAndTheNextBufferIsWritten) {
  const DropCase& c = GetParam();
  Harness h(c.mode);
  h.deliver(c.buffer(), c.type);
  h.deliver(constant(2, 0.5), StreamOutputType::audio);
  const auto bytes = h.finish();
  if (c.mode == StreamMode::both) {
    // Type 1, length 4 for two samples, then 16384 twice as 00 40, low byte first.
    EXPECT_EQ(hex(bytes, 9), "01 04 00 00 00 00 40 00 40 ");
    EXPECT_EQ(bytes.size(), 9u);
  } else {
    EXPECT_EQ(toInt16(bytes), (std::vector<std::int16_t>{16384, 16384}));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Drops, ::testing::ValuesIn(dropCases),
                         [](const auto& info) { return std::string(info.param.name); });

// In file mode nothing ever reaches standard output, and with no file open a buffer is dropped.
TEST(FileMode, WritesNothingToStandardOutput) {
  // finish() reads to the end of the pipe, so an empty result means that nothing was written, not
  // that it was still on its way.
  Harness h(std::nullopt);
  h.deliver(constant(100, 0.5), StreamOutputType::audio);
  h.deliver(constant(100, 0.5), StreamOutputType::microphone);
  EXPECT_TRUE(h.finish().empty());
}

}  // namespace
}  // namespace quillmere
