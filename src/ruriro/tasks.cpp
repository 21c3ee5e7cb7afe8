/*
 * Runs jobs on their own threads, turns an exception that escapes a job into a log entry and a
 * console line, and reruns faulted loops after growing pauses. Both kinds of starter wrap the job
 * in a catching closure and hand it to Spawn, which registers it and starts the thread. Two locks
 * are involved: the group's guards its task list, the registry's guards the process-wide records,
 * and Spawn takes the second while holding the first. A task's thread drops its record before it
 * marks itself done, and done tasks are joined by the next Spawn or by Join.
 */
#include "ruriro/tasks.h"

#include <pthread.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>

#include "logging/logger.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::ruriro {
namespace {

constexpr std::string_view kComponent = "SafeTask";

// Runs `fn`; returns the text of an escaping fault, or nothing when it returned normally.
std::optional<std::string> RunCatching(const std::function<void()>& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unbekannter Fehler");
  }
}

// The registry behind RunningTasks: one record per live task thread. Leaked on purpose, so
// tasks ending during static destruction still find it.
struct Registry {
  util::Mutex mu;
  std::list<TaskInfo> tasks ZV_GUARDED_BY(mu);
};
Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

// The calling task's record; set for the lifetime of a task thread.
thread_local std::list<TaskInfo>::iterator* t_record = nullptr;

// A task's record in the registry, from the moment it is started (on the starting thread, so
// a caller that just started a task finds it) until its thread ends.
class Registration {
 public:
  Registration(std::string name, util::WallTime started) {
    Registry& r = TheRegistry();
    util::MutexLock lock(&r.mu);
    // Inserting at the end keeps start order. List iterators survive changes to other elements, so
    // it_ stays valid while other tasks come and go.
    it_ = r.tasks.insert(r.tasks.end(),
                         TaskInfo{std::move(name), started, std::string(kTaskRunning)});
  }
  ~Registration() {
    Registry& r = TheRegistry();
    util::MutexLock lock(&r.mu);
    r.tasks.erase(it_);
  }
  // On the task's own thread: makes the record the one SetOwnState changes.
  void Adopt() { t_record = &it_; }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::list<TaskInfo>::iterator it_;
};

void SetOwnState(std::string_view state) {
  // Off a task thread there is no record to change, so the call does nothing.
  if (t_record == nullptr) return;
  Registry& r = TheRegistry();
  util::MutexLock lock(&r.mu);
  (*t_record)->state = std::string(state);
}

std::string StackText() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

}  // namespace

TaskGroup::TaskGroup(util::Clock* clock) : clock_(clock) {}

TaskGroup::~TaskGroup() {
  // Stop comes before Join, since a loop that ends only on a stop request would otherwise block
  // the destructor.
  RequestStop();
  Join();
}

void TaskGroup::Spawn(std::string name, std::function<void(std::stop_token)> body) {
  util::MutexLock lock(&mu_);
  // Reaping at each start keeps a long-lived group from piling up finished threads.
  ReapLocked();
  auto task = std::make_unique<Task>();
  // The Task sits on the heap, so this pointer stays good when Join moves the owning unique_ptr
  // out of the list.
  Task* raw = task.get();
  tasks_.push_back(std::move(task));
  // The group has one stop source that is never renewed: a task spawned after RequestStop still
  // runs, but with a token already stopped.
  const std::stop_token token = stop_.get_token();
  const util::WallTime started = (clock_ != nullptr ? *clock_ : util::GetClock()).Now();
  auto registration = std::make_unique<Registration>(name, started);
  raw->thread = std::jthread([raw, token, body = std::move(body), name = std::move(name),
                              registration = std::move(registration)]() mutable {
    // Linux limits a thread name to 16 bytes with the terminating null and rejects longer ones,
    // hence the cut to 15.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    registration->Adopt();
    body(token);
    // t_record points into the registration, so it is cleared before the registration goes.
    t_record = nullptr;
    registration.reset();
    // The release pairs with the acquire loads in ReapLocked and running(): whoever sees done also
    // finds the record gone.
    raw->done.store(true, std::memory_order_release);
  });
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::StartTask(Job job, std::string_view name) {
  std::string n(name.empty() ? "anonymous" : name);
  Spawn(n, [job = std::move(job), n](std::stop_token stop) {
    const auto fault = RunCatching([&] { job(stop); });
    if (!fault) return;
    logging::Error(logging::kCatSystem, kComponent, "PANIC in Task [%s]: %s\n%s", n, *fault,
                   StackText());
    util::ConsolePrintf("[PANIC RECOVERED] Task [%s]: %s\n", n, *fault);
  });
}

void TaskGroup::StartTask(std::function<void()> job, std::string_view name) {
  // The wrapper drops the token, so RequestStop can't reach such a job and Join waits until it
  // returns by itself.
  StartTask(Job([job = std::move(job)](std::stop_token) { job(); }), name);
}

void TaskGroup::StartLoop(Job loop, int max_restarts, std::string_view name) {
  std::string n(name.empty() ? "anonymous-loop" : name);
  util::Clock& clock = clock_ != nullptr ? *clock_ : util::GetClock();
  // Capturing the reference `clock` by reference binds to the Clock object itself, so it stays
  // valid after StartLoop returns.
  Spawn(n, [loop = std::move(loop), max_restarts, n, &clock](std::stop_token stop) {
    int restarts = 0;
    util::Nanos backoff = kFirstBackoff;
    for (;;) {
      const util::MonoTime started = clock.MonotonicNow();
      const auto fault = RunCatching([&] { loop(stop); });
      if (!fault) return;
      ++restarts;
      logging::Error(logging::kCatSystem, kComponent, "PANIC in Loop [%s] (Restart %d): %v\n%s", n,
                     restarts, *fault, StackText());
      util::ConsolePrintf("[PANIC RECOVERED] Loop [%s] restart %d: %v\n", n, restarts, *fault);
      // The limit counts faults, not reruns: with 3 the loop runs three times, pauses twice and
      // gives up. Zero or less means no limit.
      if (max_restarts > 0 && restarts >= max_restarts) {
        logging::Error(logging::kCatSystem, kComponent, "Loop [%s] nach %d Restarts aufgegeben", n,
                       restarts);
        return;
      }
      // A run that lasted longer than the longest pause was healthy: start the back-off over.
      if (clock.MonotonicNow() - started > kMaxBackoff) backoff = kFirstBackoff;
      SetOwnState(kTaskRestartWait);
      if (!clock.SleepFor(backoff, stop)) return;
      SetOwnState(kTaskRunning);
      // Doubled only after the pause, so the first one is 100 ms; 25.6 s would double to 51.2 s
      // and is cut to 30 s.
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
  });
}

void TaskGroup::StartLoop(std::function<void()> loop, int max_restarts, std::string_view name) {
  StartLoop(Job([loop = std::move(loop)](std::stop_token) { loop(); }), max_restarts, name);
}

void TaskGroup::RequestStop() { stop_.request_stop(); }

void TaskGroup::Join() {
  for (;;) {
    std::unique_ptr<Task> task;
    {
      util::MutexLock lock(&mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Joined without the lock, so tasks that are still running can start others; the next round
    // picks those up.
    if (task->thread.joinable()) task->thread.join();
  }
}

int TaskGroup::running() const {
  util::MutexLock lock(&mu_);
  int n = 0;
  for (const auto& t : tasks_) n += t->done.load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

std::vector<TaskInfo> RunningTasks() {
  Registry& r = TheRegistry();
  util::MutexLock lock(&r.mu);
  return {r.tasks.begin(), r.tasks.end()};
}

TaskGroup& DefaultTasks() {
  // Never destroyed, so no destructor joins its tasks at exit.
  static TaskGroup* group = new TaskGroup();
  return *group;
}

}  // namespace zovuduv::ruriro
