#pragma once
// The codec's own leveled logger: one process-wide object, created on first
// use, writing decorated lines to the debugger output and a colour console.
// It never reaches the host's log callback.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

enum class LogLevel : int32_t {
  Fatal = 0,
  Error = 3,
  Warn = 4,
  Notice = 5,
  Info = 6,
  Debug = 7,
};

template <>
struct fmt::formatter<LogLevel> {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    return ctx.begin();
  }
  fmt::format_context::iterator format(LogLevel level, fmt::format_context& ctx) const;
};

// Abstract receiver of finished lines; not owned by the logger.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(int level, std::string_view line) = 0;
};

// "{}.{:03} [{}@{:.6f}]<{}>: {}": local date and time, milliseconds, thread id,
// steady seconds, level name, message.
std::string FormatLogLine(LogLevel level, const std::string& message);

class Logger {
 public:
  using Callback = void (*)(int32_t level, const char* text, uint64_t length);

  static Logger& Instance();

  template <class... Args>
  static void Log(LogLevel level, const char* format, const Args&... args);

  void Write(int level, std::string_view text);
  void Write(int level, const char* text);
  void Write(int level, const char* text, std::size_t length);

  // Stored without a lock: configure before other threads log.
  void SetMaxLevel(uint32_t level) { max_level = level; }
  void SetCallback(Callback cb) { callback = cb; }
  void SetDecorate(bool on) { decorate = on; }
  void SetConsoleOutput(bool on) { console_output = on; }
  void SetSink(LogSink* s) { sink = s; }

  Callback callback = nullptr;
  LogSink* sink = nullptr;
  uint32_t max_level = 0xFFFF;
  bool console_output = true;
  bool decorate = true;

 private:
  Logger() = default;
};

template <class... Args>
void Logger::Log(LogLevel level, const char* format, const Args&... args) {
  try {
    Logger& logger = Instance();
    if (logger.max_level < static_cast<uint32_t>(level)) return;
    fmt::basic_memory_buffer<char, 500> buffer;
    fmt::vformat_to(fmt::appender(buffer), fmt::string_view(format),
                    fmt::make_format_args(args...));
    std::string line(buffer.data(), buffer.size());
    if (logger.decorate) line = FormatLogLine(level, line);
    logger.Write(static_cast<int>(level), std::string_view(line));
  } catch (const fmt::format_error& e) {
    try {
      Instance().Write(3, std::string_view(e.what()));
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
  }
}
