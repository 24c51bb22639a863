// The worker pool: start rules, FIFO start order, idle waits, cancellation and
// destruction that drops queued tasks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "thread_pool.h"

namespace {

using namespace std::chrono_literals;

// A one-shot gate that tasks wait on until the test opens it.
class Gate {
 public:
  void Open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Long enough for a wrongly woken waiter to show itself.
constexpr auto kSettle = 50ms;

TEST(ThreadPoolTest, StartRules) {
  ThreadPool pool;
  EXPECT_EQ(pool.WorkerCount(), 0);
  pool.WaitIdle();  // idle, never started: returns at once
  pool.Start(0);
  pool.Start(-1);
  EXPECT_EQ(pool.WorkerCount(), 0);

  // Without workers a queued task stays queued...
  std::atomic<bool> ran{false};
  pool.Enqueue([&ran] { ran = true; });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(ran);

  // ...until the pool is started; a later Start, with any count, adds nothing.
  pool.Start(2);
  pool.WaitIdle();
  EXPECT_TRUE(ran);
  pool.Start(2);
  pool.Start(5);
  EXPECT_EQ(pool.WorkerCount(), 2);
}

TEST(ThreadPoolTest, NeverStartedPoolDestroysAtOnceWithoutRunningQueuedTasks) {
  auto token = std::make_shared<int>(0);
  bool ran = false;
  {
    ThreadPool pool;
    pool.Enqueue([&ran, token] { ran = true; });
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);  // the dropped task's capture is gone
}

TEST(ThreadPoolTest, OneWorkerRunsTasksInQueueOrderOneAtATime) {
  ThreadPool pool;
  pool.Start(1);
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  for (const char* name : {"A", "B", "C", "D"}) {
    pool.Enqueue([&, name] {
      const int now = ++running;
      int seen = max_running.load();
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      {
        const std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(name);
      }
      --running;
    });
  }
  pool.WaitIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(max_running.load(), 1);
}

// With several workers, tasks start in queue order whatever order the running
// ones finish in: the started tasks are always a prefix of the queue.
TEST(ThreadPoolTest, SeveralWorkersStartTasksInQueueOrder) {
  constexpr int kWorkers = 3;
  constexpr int kTasks = 10;
  std::vector<Gate> gates(kTasks);
  std::mutex started_mutex;
  std::vector<int> started;
  ThreadPool pool;
  pool.Start(kWorkers);
  // A failed assertion must not leave tasks blocked for the pool's destructor.
  struct OpenAll {
    std::vector<Gate>& gates;
    ~OpenAll() {
      for (Gate& g : gates) g.Open();
    }
  } open_all{gates};
  for (int i = 0; i < kTasks; ++i) {
    pool.Enqueue([&, i] {
      {
        const std::lock_guard<std::mutex> lock(started_mutex);
        started.push_back(i);
      }
      gates[i].Wait();
    });
  }
  auto wait_started = [&](std::size_t count) {
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(started_mutex);
        if (started.size() >= count) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  // Finish the running tasks in a scrambled order; each finish lets exactly
  // the next queued task start.
  const int finish_order[kTasks] = {2, 0, 1, 4, 3, 6, 5, 9, 8, 7};
  std::size_t expected = kWorkers;
  for (int k = 0; k < kTasks; ++k) {
    wait_started(expected);
    {
      const std::lock_guard<std::mutex> lock(started_mutex);
      ASSERT_EQ(started.size(), expected);
      std::vector<int> sorted = started;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t j = 0; j < sorted.size(); ++j) ASSERT_EQ(sorted[j], static_cast<int>(j));
    }
    const int next = finish_order[k];
    ASSERT_LT(static_cast<std::size_t>(next), expected) << "finishing a task that has not started";
    gates[next].Open();
    expected = std::min<std::size_t>(expected + 1, kTasks);
  }
  pool.WaitIdle();
}

// WaitIdle returns only once nothing is queued and nothing runs: a task that
// ends while another still runs, or while tasks are still queued, does not
// release it.
TEST(ThreadPoolTest, WaitIdleWaitsForQueueAndRunningTasks) {
  struct Case {
    int workers;
  };
  for (const Case c : {Case{1}, Case{2}}) {
    SCOPED_TRACE(c.workers);
    ThreadPool pool;
    pool.Start(c.workers);
    Gate first;
    Gate second;
    std::atomic<int> done{0};
    pool.Enqueue([&] {
      first.Wait();
      ++done;
    });
    pool.Enqueue([&] {
      second.Wait();
      ++done;
    });
    auto waiter = std::async(std::launch::async, [&pool] { pool.WaitIdle(); });
    first.Open();  // one worker: B is still queued; two: B still runs
    EXPECT_EQ(waiter.wait_for(kSettle), std::future_status::timeout);
    second.Open();
    waiter.get();
    EXPECT_EQ(done.load(), 2);
  }
}

// CancelPending drops the queued tasks (their captures die before it returns)
// and waits for the running one. The running task finishes only once the
// queued tasks' captures are gone, i.e. only after CancelPending has begun.
TEST(ThreadPoolTest, CancelPendingDropsQueuedAndWaitsForRunning) {
  ThreadPool pool;
  pool.Start(1);
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<int> dropped_ran{0};
  pool.Enqueue([&] {
    started = true;
    while (watch.use_count() > 0) std::this_thread::sleep_for(1ms);  // all owners gone
    finished = true;
  });
  while (!started) std::this_thread::yield();
  pool.Enqueue([&dropped_ran, token] { ++dropped_ran; });
  pool.Enqueue([&dropped_ran, token] { ++dropped_ran; });
  EXPECT_EQ(token.use_count(), 3);
  token.reset();
  pool.CancelPending();
  EXPECT_TRUE(finished);
  EXPECT_EQ(watch.use_count(), 0);

  // The pool keeps working afterwards; an idle pool cancels at once.
  pool.CancelPending();
  std::atomic<bool> later{false};
  pool.Enqueue([&later] { later = true; });
  pool.WaitIdle();
  EXPECT_TRUE(later);
  EXPECT_EQ(dropped_ran.load(), 0);
}

// Destruction runs no queued task but lets the running one finish.
TEST(ThreadPoolTest, DestructionWaitsForRunningTaskAndDropsQueued) {
  auto pool = std::make_unique<ThreadPool>();
  pool->Start(1);
  std::atomic<bool> started{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> finished{false};
  std::atomic<int> queued_ran{0};
  auto token = std::make_shared<int>(0);
  pool->Enqueue([&] {
    started = true;
    while (!destroying) std::this_thread::sleep_for(1ms);
    // Give the destructor time to set the stop flag before this task ends.
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  pool->Enqueue([&queued_ran, token] { ++queued_ran; });
  pool->Enqueue([&queued_ran, token] { ++queued_ran; });
  destroying = true;
  pool.reset();
  EXPECT_TRUE(finished);
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(token.use_count(), 1);
}

// Left to us: an empty task is not queued, and a task that throws ends alone
// without taking the worker, the idle accounting or the process with it.
TEST(ThreadPoolTest, EmptyAndThrowingTasksDoNotBreakThePool) {
  ThreadPool pool;
  pool.Start(1);
  pool.Enqueue(ThreadPool::Task{});
  pool.Enqueue([] { throw std::runtime_error("task failure"); });
  pool.Enqueue([] { throw 42; });
  std::atomic<bool> ran{false};
  pool.Enqueue([&ran] { ran = true; });
  pool.WaitIdle();
  EXPECT_TRUE(ran);
}

TEST(ThreadPoolTest, ManyTasksFromManyRoundsAllRun) {
  ThreadPool pool;
  pool.Start(3);
  std::atomic<int> sum{0};
  for (int round = 0; round < 20; ++round) {
    for (int i = 1; i <= 50; ++i) pool.Enqueue([&sum, i] { sum += i; });
    pool.WaitIdle();
    EXPECT_EQ(sum.load(), (round + 1) * 1275);
  }
}

}  // namespace
