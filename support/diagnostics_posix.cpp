// POSIX half of the diagnostic line output. poll() with a zero timeout tells
// whether descriptor 1 (or 2) takes a write now: a pipe or socket reports POLLOUT
// only with room for at least PIPE_BUF bytes (so a line of at most 512 bytes
// goes in whole without blocking), a regular file always, a terminal while
// its output queue has room. POLLERR (a pipe without reader), POLLHUP and
// POLLNVAL (a closed descriptor) drop the line. SIGPIPE, should the reader
// go between the check and the write, is blocked for the write and a signal
// that the write raised is taken back, so the host never sees it.
//
// The lock orders the lines of the codec's threads; a write of the host's own
// between the check and the write could still fill a pipe, which the host
// then shares with itself.

#include "diagnostics.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace qo {
namespace {

pthread_mutex_t g_line_lock = PTHREAD_MUTEX_INITIALIZER;

bool TakesWriteNow(int fd) {
  pollfd descriptor{fd, POLLOUT, 0};
  if (::poll(&descriptor, 1, 0) != 1) return false;  // not writable now, or EINTR
  return (descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 &&
         (descriptor.revents & POLLOUT) != 0;
}

void WriteWithoutSignal(int fd, std::string_view line) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) != 0) return;
  sigset_t pending;
  sigemptyset(&pending);
  const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0 && errno == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void WriteDiagnosticLine(OutputStream stream, std::string_view line) noexcept {
  if (line.empty() || line.size() > kMaxDiagnosticLine) return;
  const int fd = stream == OutputStream::kStderr ? STDERR_FILENO : STDOUT_FILENO;
  const int saved_errno = errno;
  if (::pthread_mutex_lock(&g_line_lock) == 0) {
    if (TakesWriteNow(fd)) WriteWithoutSignal(fd, line);
    ::pthread_mutex_unlock(&g_line_lock);
  }
  errno = saved_errno;
}

}  // namespace qo
