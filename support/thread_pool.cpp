#include "thread_pool.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "logger.h"

namespace {

// The system's tasks return normally. Should one throw anyway, the exception
// ends that task only: letting it leave the worker would terminate the host
// process, and the task would never be counted as finished.
void RunTask(const ThreadPool::Task& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    Logger::Log(LogLevel::Error, "ThreadPool: a task threw: {}\n", e.what());
  } catch (...) {
    Logger::Log(LogLevel::Error, "ThreadPool: a task threw\n");
  }
}

}  // namespace

ThreadPool::~ThreadPool() {
  {
    const std::lock_guard<qo::Mutex> lock(mutex);
    stop = true;
  }
  task_cv.notify_all();
  for (qo::Thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  // The members go in reverse order: the condition variables, the mutex, the
  // queued tasks (destroyed unrun), then the joined thread slots.
}

void ThreadPool::Start(int n) {
  // The workers are fixed for the pool's life: a pool that has slots already
  // ignores any later Start, whatever its count (resizing would destroy
  // running threads).
  if (n <= 0 || !workers.empty()) return;
  workers.resize(static_cast<std::size_t>(n));
  for (qo::Thread& slot : workers) slot = qo::Thread([this] { WorkerLoop(); });
}

void ThreadPool::Enqueue(Task task) {
  // An empty task would throw in the worker; it is dropped instead.
  if (!task) return;
  const std::lock_guard<qo::Mutex> lock(mutex);
  if (tasks.size() >= tasks.max_size()) throw std::length_error("list too long");
  tasks.push_back(std::move(task));
  task_cv.notify_one();
}

void ThreadPool::WaitIdle() {
  std::unique_lock<qo::Mutex> lock(mutex);
  idle_cv.wait(lock, [this] { return tasks.empty() && active == 0; });
}

void ThreadPool::CancelPending() {
  std::unique_lock<qo::Mutex> lock(mutex);
  while (!tasks.empty()) tasks.pop_front();  // in queue order, none run
  idle_cv.wait(lock, [this] { return active == 0; });
}

void ThreadPool::WorkerLoop() {
  for (;;) {
    std::unique_lock<qo::Mutex> lock(mutex);
    task_cv.wait(lock, [this] { return stop || !tasks.empty(); });
    if (stop) return;  // even with tasks queued: they are never run
    Task task = std::move(tasks.front());
    tasks.pop_front();
    ++active;
    lock.unlock();

    RunTask(task);

    lock.lock();
    --active;
    if (tasks.empty() && active == 0) idle_cv.notify_all();
    // The task and what it captured die under the mutex, before the next one.
    task = nullptr;
  }
}
