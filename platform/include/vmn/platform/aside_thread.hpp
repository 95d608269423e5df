// One task on a thread of its own while the caller goes on, for work the
// caller waits for at a point of its own choosing.
//
// The thread pool cannot serve such a task: a pool's caller works on chunks
// itself, so a caller that must wait, part way through its own work, for a
// task it might have had to run itself would wait for ever.
//
// Starting is best effort: where no thread can be had, start() says so and
// the caller does the work itself. An exception from the task (memory
// running out) is kept until the caller asks for it, since only the caller
// knows whether the task's outcome still matters. The thread is joined on
// every way out, so what the task uses only has to outlive this object.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace vmn {

class AsideThread {
 public:
  AsideThread() = default;
  AsideThread(const AsideThread&) = delete;
  AsideThread& operator=(const AsideThread&) = delete;
  ~AsideThread() { join(); }

  // Runs `task` on a new thread, unless one is running already; false, with
  // nothing run, when no thread starts.
  template <class F>
  bool start(F&& task) {
    if (thread_.joinable()) return false;
    try {
      thread_ = std::thread([this, task = std::forward<F>(task)]() mutable {
        try {
          task();
        } catch (...) {
          failed_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Waits for the task, if one is running.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // After join(): throws what the task threw, once.
  void rethrow_failure() {
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  std::thread thread_;
  std::exception_ptr failed_;
};

}  // namespace vmn
