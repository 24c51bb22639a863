#include "logger.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/chrono.h>
#include <fmt/color.h>

#include "diagnostics.h"
#include "platform.h"
#include "process_utils.h"

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::string_view LevelName(LogLevel level) {
  switch (static_cast<int32_t>(level)) {
    case 0: return "FATAL!";
    case 3: return "ERROR!";
    case 4: return " WARN ";
    case 5: return "NOTICE";
    case 6: return " INFO ";
    case 7: return "DEBUG ";
    default: return "$_$";
  }
}

// Nanoseconds of the monotonic clock from the performance counter. A 10 MHz
// counter (the usual Windows one) scales exactly by 100; any other frequency is
// split into whole seconds and a remainder so the product cannot overflow.
int64_t SteadyNanoseconds() {
  const int64_t counter = qo::platform::PerformanceCounter();
  const int64_t frequency = qo::platform::PerformanceFrequency();
  if (frequency == 10'000'000) return counter * 100;
  if (frequency <= 0) return 0;
  return (counter / frequency) * kNanosPerSecond +
         ((counter % frequency) * kNanosPerSecond) / frequency;
}

// A console that nobody drains (a stopped terminal, standard error a pipe
// that is never read or whose reader has gone) must not stall or kill the
// logging thread: the real streams take the line through the non-blocking
// writer, which drops it instead. Streams a test put in their place are
// written as before, a failed write throwing.
void WriteConsoleLine(std::FILE* file, qo::OutputStream stream, std::string_view line) {
  if (file == (stream == qo::OutputStream::kStderr ? stderr : stdout)) {
    qo::WriteDiagnosticLine(stream, line);
  } else {
    fmt::print(file, "{}", line);
  }
}

void WriteConsole(int level, std::string_view text) {
  uint32_t colour = 0;
  switch (level) {
    case 0:
    case 3:
      WriteConsoleLine(qo::platform::ConsoleStderr(), qo::OutputStream::kStderr,
                       fmt::format(fmt::fg(fmt::rgb(0xDC143C)), "{}", text));
      return;
    case 4: colour = 0xFFFF00; break;
    case 5: colour = 0x008000; break;
    case 6: colour = 0xFFFFFF; break;
    default:
      WriteConsoleLine(qo::platform::ConsoleStdout(), qo::OutputStream::kStdout, text);
      return;
  }
  WriteConsoleLine(qo::platform::ConsoleStdout(), qo::OutputStream::kStdout,
                   fmt::format(fmt::fg(fmt::rgb(colour)), "{}", text));
}

}  // namespace

fmt::format_context::iterator fmt::formatter<LogLevel>::format(LogLevel level,
                                                               fmt::format_context& ctx) const {
  const std::string_view name = LevelName(level);
  return std::copy(name.begin(), name.end(), ctx.out());
}

std::string FormatLogLine(LogLevel level, const std::string& message) {
  const int64_t micros = SteadyNanoseconds() / 1000;
  const double steady_seconds = static_cast<double>(micros) / 1000000.0;

  // Date, time and milliseconds all come from this one reading.
  const int64_t now = qo::platform::SystemTime100ns();
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  const std::chrono::time_point<std::chrono::system_clock, Ticks> wall{Ticks{now}};
  const int64_t millis = (now / 10000) % 1000;

  return fmt::format("{}.{:03} [{}@{:.6f}]<{}>: {}",
                     std::chrono::time_point_cast<std::chrono::system_clock::duration>(wall),
                     millis, GetCachedThreadId(), steady_seconds, level, message);
}

Logger& Logger::Instance() {
  static Logger logger;
  return logger;
}

void Logger::Write(int level, std::string_view text) {
  // A failed terminal write or an exhausted heap ends this line's output
  // silently; nothing reaches the caller.
  try {
    if (callback != nullptr) {
      callback(level, text.data(), text.size());
    } else {
      if (qo::platform::DebuggerAttached()) qo::platform::DebuggerOutput(text);
      if (console_output && qo::platform::StdoutIsTerminal()) WriteConsole(level, text);
    }
    if (sink != nullptr) sink->Write(level, text);
  } catch (const std::exception&) {
  }
}

void Logger::Write(int level, const char* text) {
  Write(level, text == nullptr ? std::string_view() : std::string_view(text, std::strlen(text)));
}

void Logger::Write(int level, const char* text, std::size_t length) {
  Write(level, text == nullptr ? std::string_view() : std::string_view(text, length));
}
