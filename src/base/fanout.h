#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fsid.h"

namespace tf {

// What one task delivers: at most one result and at most one error.
template <class R>
struct TaskResult {
  std::optional<R> value;
  Error error;
};

// The most worker threads a fan-out runs at once: twice the cores, so that
// tasks waiting on the disk or the user database still keep the CPUs busy.
inline std::size_t FanOutWorkers() {
  unsigned cores = std::thread::hardware_concurrency();
  return 2 * static_cast<std::size_t>(cores ? cores : 1);
}

// Runs task(i) once for every i in [0, n) on a bounded pool of threads and
// returns only after every task has ended. The delivered results come back in
// item order, the errors gathered in an ErrorList in item order. Tasks run
// concurrently: they must only share what is safe to share.
template <class R, class Fn>
std::pair<std::vector<R>, ErrorList> FanOut(std::size_t n, Fn&& task, std::size_t maxWorkers = FanOutWorkers()) {
  std::vector<TaskResult<R>> slots(n);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      slots[i] = task(i);
    }
  };
  std::size_t threads = std::min(n, std::max<std::size_t>(maxWorkers, 1));
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        FsIdGuard::SetTaskWorker();
        worker();
      });
  }  // the jthreads join here: collection starts only after every task ended
  std::pair<std::vector<R>, ErrorList> out;
  out.first.reserve(n);
  for (auto& s : slots) {
    if (s.value) out.first.push_back(std::move(*s.value));
    out.second.Add(s.error);
  }
  return out;
}

}  // namespace tf
