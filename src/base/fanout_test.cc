/*
 * Tests FanOut: each item runs exactly once, results and errors are gathered, empty and single
 * inputs work, the worker bound holds, and MemoryLogger takes concurrent calls.
 */
#include "base/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/logger.h"

namespace tf {
namespace {

TEST(FanOut, EveryItemOnceResultsAndErrorsGathered) {
  constexpr std::size_t n = 1000;
  std::vector<std::atomic<int>> seen(n);
  auto [results, errors] = FanOut<std::size_t>(n, [&](std::size_t i) {
    seen[i].fetch_add(1);
    TaskResult<std::size_t> r;
    if (i % 3 != 0) r.value = i;
    if (i % 100 == 7) r.error = Error("item " + std::to_string(i));
    return r;
  });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  // Items divisible by 3 deliver no value: of 0..999 that is 334 items, leaving 666 results.
  EXPECT_EQ(results.size(), n - (n + 2) / 3);
  // Errors come from i = 7, 107, ..., 907, ten in all, and item 7 is first because errors keep
  // item order.
  EXPECT_EQ(errors.Size(), 10u);
  EXPECT_EQ(errors.Members().front().Message(), "item 7");
}

TEST(FanOut, NoItemsAndOneItem) {
  auto [none, noErr] = FanOut<int>(0, [](std::size_t) { return TaskResult<int>{1, {}}; });
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(noErr.Empty());
  auto [one, oneErr] = FanOut<int>(1, [](std::size_t) { return TaskResult<int>{5, Error("e")}; });
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(oneErr.Message(), "e");
}

TEST(FanOut, ConcurrencyIsBounded) {
  std::atomic<int> running{0}, peak{0};
  constexpr std::size_t workers = 3;
  FanOut<int>(
      64,
      [&](std::size_t) {
        int now = ++running;
        int p = peak.load();
        // Raises peak to now unless another thread already stored a higher value; a failed
        // exchange reloads p and the loop checks again.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
        return TaskResult<int>{};
      },
      workers);
  EXPECT_LE(peak.load(), static_cast<int>(workers));
  EXPECT_GE(peak.load(), 2) << "tasks should overlap";
}

TEST(FanOut, LoggerAcceptsConcurrentCalls) {
  MemoryLogger log;
  FanOut<int>(200, [&](std::size_t i) {
    log.Debug("task %v", i);
    // The test expects this text stored as written, which matches Format returning the format
    // unchanged when given no arguments.
    log.Warning("plain text %v");
    return TaskResult<int>{};
  });
  EXPECT_EQ(log.Entries().size(), 400u);
  EXPECT_TRUE(log.Has(Level::Debug, "task 199"));
  EXPECT_TRUE(log.Has(Level::Warning, "plain text %v"));
}

}  // namespace
}  // namespace tf
