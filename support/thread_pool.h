#pragma once
// A fixed set of worker threads taking tasks from one FIFO list.
//
// One mutex guards the queue, the running count and the stop flag. Tasks start
// in queue order; when they finish is not ordered. Destruction stops and joins
// the workers and drops queued tasks without running them.

#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "threading.h"

class ThreadPool {
 public:
  using Task = std::function<void()>;

  ThreadPool() = default;
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts n workers. n <= 0 starts nothing; so does any call on a pool that
  // has its workers already, whatever n is: the set is fixed for life.
  void Start(int n);
  // Appends the task and wakes one idle worker. Throws std::length_error
  // ("list too long") when the list is at its largest size. An empty task is
  // dropped. A task that throws ends alone: the worker logs the exception
  // through the codec Logger and goes on.
  void Enqueue(Task task);
  // Blocks until nothing is queued and nothing runs.
  void WaitIdle();
  // Drops every queued task, then blocks until nothing runs.
  void CancelPending();

  // Number of worker threads started so far.
  int WorkerCount() const { return static_cast<int>(workers.size()); }

 private:
  void WorkerLoop();

  std::vector<qo::Thread> workers;
  std::list<Task> tasks;
  qo::Mutex mutex;
  qo::ConditionVariable task_cv;
  qo::ConditionVariable idle_cv;
  int32_t active = 0;
  bool stop = false;
};
