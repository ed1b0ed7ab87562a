// The MCP server's workers: a fixed number of threads running posted jobs in the order they
// were posted, so that a slow tool call never holds up the reading of the next request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nuv::cli {

class WorkerPool {
 public:
  // Starts `threads` workers.
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // stop().
  ~WorkerPool();

  // Queues `job` for the first free worker. A job posted after stop() never runs.
  void post(std::function<void()> job);

  // Lets the workers run every job posted so far, then ends them; returns once they have
  // ended. A second call returns at once.
  void stop();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // under mutex_
  bool stopping_ = false;                   // under mutex_
  std::vector<std::thread> workers_;
};

}  // namespace nuv::cli
