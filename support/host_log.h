#pragma once
// The bridge from formatted messages to the host's log callback.
//
// The host installs one process-wide callback with SetLogging; LogFormatted
// formats a message with {fmt} and LogMessage hands it to the callback on the
// logging thread. No threshold, no lock, no queue: the callback pointer is one
// word, loaded once per message with relaxed ordering.

#include <cstdint>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "export.h"

extern "C" {
typedef void (*LogCallback)(int32_t level, const char* text, int32_t length);

// Exported: replaces the host log callback; null turns host logging off.
QO_EXPORT void SetLogging(LogCallback callback);
}

void SetLogCallback(LogCallback callback);
void LogMessage(int level, const std::string& text);

// Formats and logs one message. A {fmt} format_error delivers the library's
// error text at level 3 in place of the message; any other std::exception is
// dropped; nothing else is caught.
template <class... Args>
void LogFormatted(int level, const char* format, const Args&... args) {
  const fmt::string_view fmt_text(format);  // measured up to its terminating zero
  try {
    fmt::basic_memory_buffer<char, 500> buffer;
    fmt::vformat_to(fmt::appender(buffer), fmt_text, fmt::make_format_args(args...));
    const std::string text(buffer.data(), buffer.size());
    LogMessage(level, text);
  } catch (const fmt::format_error& e) {
    try {
      LogMessage(3, std::string(e.what()));
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
  }
}

// Source-location suffix of every plug-in message: a newline, ">", the source
// path as the compiler names it, and "(LINE, 0)". LINE is given literally so
// that the message texts do not move when code around them changes.
#define QO_SOURCE_SUFFIX(line) "\n>" __FILE__ "(" #line ", 0)"

// "#QoCodec <text>\n><file>(<line>, 0)"
#define QO_PLUGIN_MESSAGE(text, line) "#QoCodec " text QO_SOURCE_SUFFIX(line)
