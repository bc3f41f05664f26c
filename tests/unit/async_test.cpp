#include "util/async.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "unit/test_helpers.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::TaskDriver;

Task<> awaitValue(std::function<void(OnceCompletion<int>)> start, int* result) {
  auto operation = awaitOnce<int>(std::move(start));
  *result = co_await std::move(operation);
}

// A faulty service that completes twice, from another thread: the task resumes once, with the
// first value, and the second call is refused.
TEST(AwaitOnce, ResumesExactlyOnce) {
  TaskDriver driver;
  int result = 0;
  std::thread service;
  std::promise<void> serviceStarted;  // set once `service` holds the thread
  bool second = true;
  auto done = driver.start(awaitValue(
      [&](OnceCompletion<int> complete) {
        service = std::thread([complete, &second] {
          complete(7);
          second = complete(8);
        });
        serviceStarted.set_value();
      },
      &result));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  serviceStarted.get_future().wait();
  service.join();
  EXPECT_EQ(done.get(), nullptr);
  EXPECT_EQ(result, 7);
  EXPECT_FALSE(second);
}

// Completing inside the call that starts the operation is allowed.
TEST(AwaitOnce, AcceptsACompletionFromInsideTheStart) {
  TaskDriver driver(1);
  int result = 0;
  EXPECT_EQ(driver.run(awaitValue([](OnceCompletion<int> complete) { complete(3); }, &result)),
            nullptr);
  EXPECT_EQ(result, 3);
}

Task<> quick(bool* ran) {
  *ran = true;
  co_return;
}

// On a single worker thread a long sleep or an endless wait leaves the thread free for others.
TEST(Waits, HoldNoThread) {
  TaskDriver driver(1);
  auto sleeping = driver.start(sleepFor(3'600'000'000'000));
  auto waiting = driver.start(waitForever());
  bool ran = false;
  EXPECT_EQ(driver.run(quick(&ran)), nullptr);
  EXPECT_TRUE(ran);
  EXPECT_EQ(sleeping.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
}

TEST(Waits, ShortAndLongestSleepsAreAccepted) {
  TaskDriver driver(1);
  EXPECT_EQ(driver.run(sleepFor(0)), nullptr);
  EXPECT_EQ(driver.run(sleepFor(1'000'000)), nullptr);
  auto longest = driver.start(sleepFor(UINT64_MAX));
  EXPECT_EQ(longest.wait_for(50ms), std::future_status::timeout);
}

}  // namespace
}  // namespace quillmere
