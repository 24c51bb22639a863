#include "host_log.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace {

// One word, stored and loaded with relaxed ordering: a message logged while
// SetLogging runs elsewhere goes to either the old or the new callback.
std::atomic<LogCallback> g_logCallback{nullptr};
static_assert(std::atomic<LogCallback>::is_always_lock_free);

}  // namespace

extern "C" QO_EXPORT void SetLogging(LogCallback callback) { SetLogCallback(callback); }

void SetLogCallback(LogCallback callback) {
  g_logCallback.store(callback, std::memory_order_relaxed);
}

void LogMessage(int level, const std::string& text) {
  const LogCallback callback = g_logCallback.load(std::memory_order_relaxed);
  if (callback == nullptr) return;
  // A length beyond int32 cannot be told to the host; it gets the first
  // INT32_MAX characters rather than a wrapped (possibly negative) count.
  const std::size_t length =
      std::min<std::size_t>(text.size(), std::numeric_limits<int32_t>::max());
  callback(level, text.c_str(), static_cast<int32_t>(length));
}
