// POSIX (Linux) half of the platform layer.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform.h"

namespace qo::platform::native {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int kCpusPerGroup = 64;
// Groups beyond 8 are never addressed by the callers.
constexpr int kMaxGroups = 8;

struct CpuSetDelete {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

// Reads the tracer pid out of /proc/self/status; 0 when it cannot be read.
long TracerPid() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[8192];
  std::size_t used = 0;
  while (used < sizeof(buffer) - 1) {
    const ssize_t n = ::read(fd, buffer + used, sizeof(buffer) - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer[used] = '\0';
  static constexpr char kKey[] = "\nTracerPid:";
  const char* field = std::strstr(buffer, kKey);
  if (field == nullptr) return 0;
  return std::strtol(field + sizeof(kKey) - 1, nullptr, 10);
}

}  // namespace

bool DebuggerAttached() { return TracerPid() != 0; }

// See platform.h: tracers include strace, so nothing is written to the host's
// streams on POSIX.
void DebuggerOutput(std::string_view) {}

bool StdoutIsTerminal() { return ::isatty(::fileno(stdout)) == 1; }

uint64_t CurrentThreadId() { return static_cast<uint64_t>(static_cast<uint32_t>(::gettid())); }

int32_t CurrentProcessId() { return static_cast<int32_t>(::getpid()); }

int64_t PerformanceCounter() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

int64_t PerformanceFrequency() { return kNanosPerSecond; }

std::string ComputerNameUtf8() {
  // Host names are bytes; on Linux they are ASCII in practice and passed on
  // unchanged. The buffer is larger than the 64-character limit so that a
  // longer name is seen as such rather than cut.
  char name[256 + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  const std::size_t length = ::strnlen(name, sizeof(name) - 1);
  if (length == 0 || length > 64) return {};
  return std::string(name, length);
}

int ActiveProcessorGroupCount() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  if (cpus <= 0) return 1;
  return static_cast<int>((cpus + kCpusPerGroup - 1) / kCpusPerGroup);
}

bool SetCurrentThreadGroupAffinity(int group, uint64_t mask) {
  if (group < 0 || group >= kMaxGroups || mask == 0) return false;
  const int cpu_count = kCpusPerGroup * kMaxGroups;
  const std::unique_ptr<cpu_set_t, CpuSetDelete> set(CPU_ALLOC(cpu_count));
  if (!set) return false;
  const std::size_t size = CPU_ALLOC_SIZE(cpu_count);
  CPU_ZERO_S(size, set.get());
  for (int bit = 0; bit < kCpusPerGroup; ++bit) {
    if ((mask >> bit) & 1u)
      CPU_SET_S(static_cast<std::size_t>(group * kCpusPerGroup + bit), size, set.get());
  }
  return ::pthread_setaffinity_np(::pthread_self(), size, set.get()) == 0;
}

void SleepMicroseconds(uint32_t microseconds) {
  const int64_t nanos = static_cast<int64_t>(microseconds) * 1000;
  timespec duration{};
  duration.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  duration.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  // A signal ends the wait (EINTR); like an alertable wait, it is not resumed.
  ::clock_nanosleep(CLOCK_MONOTONIC, 0, &duration, nullptr);
}

}  // namespace qo::platform::native
