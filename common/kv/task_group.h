// A group of threads with one owner: every task spawned is joined, on Wait or when the group goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace kv {

// Spawn starts a task on a std::jthread of its own; a task that takes a std::stop_token sees RequestStop.
// Finished tasks are joined and forgotten on each Spawn and on Reap, so a long-lived group that serves
// one task per connection does not grow. Wait (and the destructor) join every task, including tasks
// spawned while waiting. Tasks must not throw (an escaping exception ends the process, as for any
// thread), and a task must not Wait on, or destroy, its own group.
class TaskGroup {
  public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { Wait(); }

    template <class F>
    void Spawn(F&& task) {
        std::function<void(std::stop_token)> body;
        if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
            body = std::forward<F>(task);
        } else {
            body = [t = std::forward<F>(task)](std::stop_token) mutable { t(); };
        }
        spawn(std::move(body));
    }

    // Asks every running task to stop (through its stop_token); does not wait.
    void RequestStop();
    // Joins every task.
    void Wait();
    // Joins the tasks that have finished; returns how many are still running.
    std::size_t Reap();
    // Tasks spawned and not yet reaped.
    std::size_t Size() const;

  private:
    struct Task {
        std::atomic<bool> done{false};
        std::stop_source stop;  // a copy of the thread's: RequestStop never touches a thread being joined
        std::jthread thread;
    };
    using TaskList = std::list<std::unique_ptr<Task>>;

    void spawn(std::function<void(std::stop_token)> body);
    // Takes the finished tasks out of the list, for joining outside the lock.
    TaskList takeFinished();

    mutable std::mutex mu_;
    TaskList tasks_;    // running or finished, not yet joined
    TaskList joining_;  // being joined by Wait, still reached by RequestStop
};

}  // namespace kv
