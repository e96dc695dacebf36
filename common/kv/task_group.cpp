#include "common/kv/task_group.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace kv {

void TaskGroup::spawn(std::function<void(std::stop_token)> body) {
    TaskList finished = takeFinished();  // joined as it goes out of scope, after the lock below
    auto task = std::make_unique<Task>();
    Task* t = task.get();
    std::lock_guard lock(mu_);
    // The record is in the list before the thread starts, and stays until the thread is joined.
    t->thread = std::jthread([t, body = std::move(body)](std::stop_token stop) {
        body(std::move(stop));
        t->done.store(true, std::memory_order_release);
    });
    t->stop = t->thread.get_stop_source();
    tasks_.push_back(std::move(task));
}

TaskGroup::TaskList TaskGroup::takeFinished() {
    TaskList finished;
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if ((*it)->done.load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
        it = next;
    }
    return finished;
}

void TaskGroup::RequestStop() {
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) t->stop.request_stop();
    for (auto& t : joining_) t->stop.request_stop();
}

void TaskGroup::Wait() {
    for (;;) {
        std::vector<Task*> batch;
        {
            std::lock_guard lock(mu_);
            if (tasks_.empty()) return;
            for (auto& t : tasks_) batch.push_back(t.get());
            joining_.splice(joining_.end(), tasks_);
        }
        // Only this call joins the batch it moved; RequestStop reaches it through the copied stop source.
        for (Task* t : batch) t->thread.join();
        TaskList joined;
        {
            std::lock_guard lock(mu_);
            for (auto it = joining_.begin(); it != joining_.end();) {
                auto next = std::next(it);
                if (std::find(batch.begin(), batch.end(), it->get()) != batch.end()) {
                    joined.splice(joined.end(), joining_, it);
                }
                it = next;
            }
        }
    }
}

std::size_t TaskGroup::Reap() {
    takeFinished();  // joined here, outside the lock
    return Size();
}

std::size_t TaskGroup::Size() const {
    std::lock_guard lock(mu_);
    return tasks_.size() + joining_.size();
}

}  // namespace kv
