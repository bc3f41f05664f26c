// The backlog between the capture and a consumer that may stall.
#include "io/chunk_backlog.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

// A chunk that says which it is: every sample holds its number.
std::vector<std::int16_t> chunk(int id, std::size_t length) {
  return std::vector<std::int16_t>(length, std::int16_t(id));
}

// While the consumer keeps up, chunks come out whole, unchanged and in order.
TEST(ChunkBacklog, HandsChunksOverInOrder) {
  ChunkBacklog backlog(100, 10);
  std::vector<std::int16_t> out;
  EXPECT_FALSE(backlog.pop(out));
  backlog.push(chunk(1, 30));
  backlog.push(chunk(2, 1));
  backlog.push({});  // nothing to keep
  EXPECT_EQ(backlog.chunks(), 2u);
  EXPECT_EQ(backlog.samples(), 31u);
  ASSERT_TRUE(backlog.pop(out));
  EXPECT_EQ(out, chunk(1, 30));
  ASSERT_TRUE(backlog.pop(out));
  EXPECT_EQ(out, chunk(2, 1));
  EXPECT_FALSE(backlog.pop(out));
  EXPECT_EQ(backlog.droppedSamples(), 0u);
}

// Past the bound, in samples or in chunks, the oldest chunks go, whole; what stays is the newest
// audio, up to the bound; a chunk larger than the whole backlog keeps its newest samples.
TEST(ChunkBacklog, DropsTheOldestWholeChunksPastTheBound) {
  const struct {
    const char* name;
    std::size_t maxSamples, maxChunks, chunkLength, pushed;
    std::vector<int> kept;
  } cases[] = {
      {"BySamples", 100, 50, 30, 10, {8, 9, 10}},
      {"ByChunks", 1000, 4, 30, 10, {7, 8, 9, 10}},
      {"ExactFit", 90, 50, 30, 10, {8, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkBacklog backlog(c.maxSamples, c.maxChunks);
    for (std::size_t id = 1; id <= c.pushed; ++id)
      backlog.push(chunk(int(id), c.chunkLength));
    std::vector<int> kept;
    std::vector<std::int16_t> out;
    while (backlog.pop(out)) {
      ASSERT_EQ(out, chunk(out.front(), c.chunkLength));  // never half a chunk
      kept.push_back(out.front());
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(backlog.droppedSamples(), (c.pushed - c.kept.size()) * c.chunkLength);
  }
  ChunkBacklog small(10, 4);
  std::vector<std::int16_t> huge(25);
  for (std::size_t i = 0; i < huge.size(); ++i)
    huge[i] = std::int16_t(i);
  small.push(huge);
  std::vector<std::int16_t> out;
  ASSERT_TRUE(small.pop(out));
  EXPECT_EQ(out, std::vector<std::int16_t>(huge.end() - 10, huge.end()));
  EXPECT_EQ(small.droppedSamples(), 15u);
}

// A producer and a consumer at once, with uneven chunks that wrap around the storage and a
// consumer that falls behind now and then: every chunk that comes out is whole and newer than
// the last, and every chunk that does not is counted as dropped. Run under TSan too.
TEST(ChunkBacklog, StaysWholeUnderConcurrentUse) {
  ChunkBacklog backlog(4000, 64);
  constexpr int chunks = 20000;
  std::uint64_t pushedSamples = 0;
  std::thread producer([&] {
    std::mt19937 random(7);
    for (int id = 1; id <= chunks; ++id) {
      const std::size_t length = 1 + random() % 700;
      backlog.push(chunk(id % 30000, length));
      pushedSamples += length;
      if (id % 500 == 0)
        std::this_thread::yield();
    }
  });
  std::uint64_t poppedSamples = 0;
  int last = 0;
  std::vector<std::int16_t> out;
  std::mt19937 random(11);
  for (;;) {
    if (backlog.pop(out)) {
      ASSERT_FALSE(out.empty());
      ASSERT_EQ(out, chunk(out.front(), out.size()));
      ASSERT_GT(out.front(), last);
      last = out.front();
      poppedSamples += out.size();
      if (last == chunks)
        break;
    } else if (random() % 64 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  producer.join();
  EXPECT_EQ(poppedSamples + backlog.droppedSamples(), pushedSamples);
}

}  // namespace
}  // namespace quillmere
