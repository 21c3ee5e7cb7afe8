// Fault-catching task starters: every background job of the node runs through them.
//
// `StartTask` runs a one-shot job, `StartLoop` a long-running loop that is started again after
// a fault. A fault (an exception escaping the job) is logged at ERROR with a stack trace and
// printed as "[PANIC RECOVERED] ..."; it never takes the process down. A loop that faults again
// and again backs off, 100 ms doubling to 30 s, instead of spinning.
//
// Jobs may take a std::stop_token: `RequestStop` signals it, and `Join` waits for every task, so
// no thread outlives the objects it uses. The free functions use the process-wide group, which
// the program entry stops and joins at shutdown.
//
// Thread-safety: all methods may be called from any thread, also from inside a task (a task
// must not call Join on its own group). One lock guards the list of tasks; it is never held
// while a job runs or while a thread is joined by Join.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::ruriro {

using Job = std::function<void(std::stop_token)>;

inline constexpr util::Nanos kFirstBackoff = std::chrono::milliseconds(100);
inline constexpr util::Nanos kMaxBackoff = std::chrono::seconds(30);

class TaskGroup {
 public:
  // `clock` times the restart back-off of loops; null means the process clock at the time of
  // each loop's start. Not owned; it must outlive the group.
  explicit TaskGroup(util::Clock* clock = nullptr);
  // Requests stop and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `job` on a new thread; an empty name becomes "anonymous".
  void StartTask(Job job, std::string_view name = {}) ZV_EXCLUDES(mu_);
  void StartTask(std::function<void()> job, std::string_view name = {}) ZV_EXCLUDES(mu_);

  // Starts `loop`; after a fault it is run again until it returns normally, until stop is
  // requested, or (when max_restarts > 0) until it faulted max_restarts times. An empty name
  // becomes "anonymous-loop".
  void StartLoop(Job loop, int max_restarts, std::string_view name = {}) ZV_EXCLUDES(mu_);
  void StartLoop(std::function<void()> loop, int max_restarts, std::string_view name = {})
      ZV_EXCLUDES(mu_);

  void RequestStop();
  // Waits for all tasks started so far. Tasks started meanwhile are waited for too.
  void Join() ZV_EXCLUDES(mu_);
  // Number of tasks still running.
  int running() const ZV_EXCLUDES(mu_);

 private:
  struct Task {
    std::jthread thread;
    // Set by the task's own thread as its last step; a done task's thread can be joined
    // without waiting for more than its exit.
    std::atomic<bool> done{false};
  };
  void Spawn(std::string name, std::function<void(std::stop_token)> body) ZV_EXCLUDES(mu_);
  // Joins and drops the tasks that are done.
  void ReapLocked() ZV_REQUIRES(mu_);

  util::Clock* const clock_;
  mutable util::Mutex mu_;
  std::stop_source stop_;  // thread-safe itself
  std::list<std::unique_ptr<Task>> tasks_ ZV_GUARDED_BY(mu_);
};

// The process-wide group.
TaskGroup& DefaultTasks();

// One task of any group that has started and not yet ended, as the task dump shows it.
struct TaskInfo {
  std::string name;
  util::WallTime started;  // by the group's clock
  std::string state;       // kTaskRunning or kTaskRestartWait
};
inline constexpr std::string_view kTaskRunning = "laeuft";
inline constexpr std::string_view kTaskRestartWait = "wartet auf Neustart nach Fehler";

// Every task of the process started and not yet ended, in start order; a task is listed as
// soon as its StartTask returns. Only names, times and states are kept: other threads' stacks
// cannot be captured safely.
std::vector<TaskInfo> RunningTasks();

inline void StartTask(Job job, std::string_view name = {}) {
  DefaultTasks().StartTask(std::move(job), name);
}
inline void StartTask(std::function<void()> job, std::string_view name = {}) {
  DefaultTasks().StartTask(std::move(job), name);
}
inline void StartLoop(Job loop, int max_restarts, std::string_view name = {}) {
  DefaultTasks().StartLoop(std::move(loop), max_restarts, name);
}
inline void StartLoop(std::function<void()> loop, int max_restarts, std::string_view name = {}) {
  DefaultTasks().StartLoop(std::move(loop), max_restarts, name);
}

}  // namespace zovuduv::ruriro
