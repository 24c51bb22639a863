// The codec logger: filter, decorated line, and its outputs (callback,
// debugger, colour console, sink), observed through the platform test seam.
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "logger.h"
#include "platform.h"
#include "process_utils.h"

namespace {

using qo::platform::TestOverrides;

// A temporary file standing in for a console stream.
class CapturedStream {
 public:
  CapturedStream() : file_(std::tmpfile()) {}
  std::FILE* get() const { return file_.get(); }
  // The flush pushes out buffered writes and the rewind moves to the start, so each call returns
  // the whole content so far. The repositioning is also what C requires between writing and
  // reading the same stream.
  std::string Read() const {
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file_.get())) > 0) text.append(chunk, n);
    return text;
  }

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
};

// Everything the logger's outputs receive, in arrival order.
struct Event {
  std::string output;  // "callback", "sink" or "debugger"
  // AddEvent stores -1 for the debugger, whose hook receives text without a level.
  int level;
  std::string text;
};
// Held for each append, since outputs may be called from several threads. Tests read g_events
// without it once their logging is done.
std::mutex g_events_mutex;
std::vector<Event> g_events;

void AddEvent(std::string output, int level, std::string text) {
  const std::lock_guard<std::mutex> lock(g_events_mutex);
  g_events.push_back({std::move(output), level, std::move(text)});
}
// The length is 64-bit and unsigned here, and the text is copied by it, so embedded zeros are
// kept.
void RecordingCallback(int32_t level, const char* text, uint64_t length) {
  AddEvent("callback", level, std::string(text, static_cast<std::size_t>(length)));
}
void RecordingDebugger(std::string_view text) { AddEvent("debugger", -1, std::string(text)); }

class RecordingSink : public LogSink {
 public:
  void Write(int level, std::string_view line) override {
    AddEvent("sink", level, std::string(line));
  }
};

// Counts how often it is formatted, to show that a filtered message is not.
struct Counted {};
// A plain int is enough because Counted is logged from the test's own thread only.
int g_counted_formats = 0;

// Takes the expected error wording from fmt itself, with the one argument 1 that the failing Log
// calls also pass.
std::string FormatErrorText(const char* format) {
  try {
    (void)fmt::format(fmt::runtime(format), 1);
  } catch (const fmt::format_error& e) {
    return e.what();
  }
  return "no error";
}

// Uses the machine's own time zone, so the expected date and hour hold wherever the tests run.
std::string LocalDateTime(std::time_t seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(seconds));
}

// '#' matches one digit, '+' one or more digits, anything else itself.
bool MatchesShape(std::string_view text, std::string_view shape) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  // Walks the shape while i marks the next unread character. '+' takes as many digits as it can
  // without backing up, so a digit mark right after it could never match; "[+@+.######]" works
  // because '@' and '.' end the runs.
  for (const char p : shape) {
    if (p == '#' || p == '+') {
      if (i == text.size() || !digit(text[i])) return false;
      ++i;
      if (p == '+') {
        while (i < text.size() && digit(text[i])) ++i;
      }
    } else {
      if (i == text.size() || text[i] != p) return false;
      ++i;
    }
  }
  // Text left over after the shape is used up is a mismatch, so the match covers the whole line.
  return i == text.size();
}

// The wall clock override counts in units of 100 ns, which makes ten million to the second.
constexpr int64_t k100nsPerSecond = 10'000'000;
constexpr std::time_t kSomeTime = 1'700'000'000;

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  // Counts the call, then writes a fixed word, so a test can check both that formatting ran and
  // what came out.
  auto format(Counted, fmt::format_context& ctx) const -> fmt::format_context::iterator {
    ++g_counted_formats;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is one shared instance, so outputs left by an earlier test are detached before
    // the events are cleared.
    ResetLogger();
    g_events.clear();
    g_counted_formats = 0;
    // Set explicitly, so that running the tests under a real debugger or with redirected output
    // does not change the results.
    overrides_.debugger_attached = false;
    overrides_.stdout_is_terminal = true;
    overrides_.console_stdout = out_.get();
    overrides_.console_stderr = err_.get();
    Apply();
  }
  void TearDown() override {
    ResetLogger();
    // Runs before the fixture's members are destroyed, so the platform layer lets go of out_ and
    // err_ before their files are closed.
    qo::platform::SetTestOverrides({});
  }
  // Restores the settings the tests take for granted: no callback or sink, decoration and console
  // on, and a maximum level that lets the named levels through.
  static void ResetLogger() {
    Logger& logger = Logger::Instance();
    logger.SetCallback(nullptr);
    logger.SetSink(nullptr);
    logger.SetMaxLevel(0xFFFF);
    logger.SetDecorate(true);
    logger.SetConsoleOutput(true);
  }
  // Call this after changing overrides_ and before logging, as the tests do; editing the member
  // alone installs nothing.
  void Apply() { qo::platform::SetTestOverrides(overrides_); }
  // Fixed clocks, so that a decorated line is known in advance.
  void FixClocks() {
    // 420,000 units of 100 ns are 42 ms, so the line shows ".042". The counter below,
    // 123,456,789,012 at 1 GHz, shows as 123.456789 seconds.
    overrides_.system_time_100ns = kSomeTime * k100nsPerSecond + 420'000;
    overrides_.performance_counter = 123'456'789'012;
    overrides_.performance_frequency = 1'000'000'000;
    Apply();
  }

  TestOverrides overrides_;
  CapturedStream out_;
  CapturedStream err_;
};

TEST_F(LoggerTest, DecoratedLineHasTheDocumentedShape) {
  Logger::Instance().SetCallback(&RecordingCallback);
  Logger::Log(LogLevel::Error, "hello {} {}", 4, 2);
  ASSERT_EQ(g_events.size(), 1u);
  const std::string& line = g_events[0].text;
  EXPECT_TRUE(MatchesShape(line, "####-##-## ##:##:##.### [+@+.######]<ERROR!>: hello 4 2"))
      << line;
  // The shape accepts any digits as the thread id, so the actual id is checked separately.
  EXPECT_NE(line.find(fmt::format(" [{}@", GetCachedThreadId())), std::string::npos) << line;
  EXPECT_EQ(g_events[0].level, 3);
}

// Worked values: the wall clock's date, time and milliseconds come from one
// reading; the steady seconds follow the counter-to-nanosecond rule, which
// must not overflow for a large counter at a high frequency.
TEST_F(LoggerTest, TimeFieldsFromClockReadings) {
  struct Case {
    int64_t wall_100ns;
    int64_t counter;
    int64_t frequency;
    std::time_t expected_seconds;
    const char* expected_millis;
    const char* expected_steady;
  };
  // Fractions are cut, not rounded: 9,999,999 units are 999.9999 ms and give "999", and 7 +
  // 1,789,772 / 3,579,545 is 7.49999986 and gives "7.499999". In the last row, multiplying the
  // counter of about 3 * 10^14 by 10^9 before dividing would exceed 64 bits; the right result is
  // 100000.5 seconds.
  const Case cases[] = {
      {kSomeTime * k100nsPerSecond + 420'000, 123'456'789'012, 1'000'000'000, kSomeTime, "042",
       "123.456789"},
      {kSomeTime * k100nsPerSecond + 9'999'999, 12'345'678'901, 10'000'000, kSomeTime, "999",
       "1234.567890"},
      {(kSomeTime + 1) * k100nsPerSecond, 3'579'545LL * 7 + 1'789'772, 3'579'545, kSomeTime + 1,
       "000", "7.499999"},
      {kSomeTime * k100nsPerSecond + 50'000, 3'000'000'000LL * 100'000 + 1'500'000'000,
       3'000'000'000, kSomeTime, "005", "100000.500000"},
  };
  for (const Case& c : cases) {
    overrides_.system_time_100ns = c.wall_100ns;
    overrides_.performance_counter = c.counter;
    overrides_.performance_frequency = c.frequency;
    Apply();
    const std::string expected =
        fmt::format("{}.{} [{}@{}]<NOTICE>: text", LocalDateTime(c.expected_seconds),
                    c.expected_millis, GetCachedThreadId(), c.expected_steady);
    EXPECT_EQ(FormatLogLine(LogLevel::Notice, "text"), expected);
  }
}

// Level names in the line, and the console stream and colour of each level:
// crimson on stderr for 0 and 3, colours on stdout for 4 to 6, plain stdout
// for everything else.
TEST_F(LoggerTest, LevelNamesStreamsAndColours) {
  // Log and the later FormatLogLine call each read the clocks, so the two lines agree only if time
  // stands still.
  FixClocks();
  struct Case {
    int level;
    const char* name;
    bool to_stderr;
    const char* escape;
  };
  const Case cases[] = {
      {0, "FATAL!", true, "\x1b[38;2;220;020;060m"},
      {1, "$_$", false, ""},
      {2, "$_$", false, ""},
      {3, "ERROR!", true, "\x1b[38;2;220;020;060m"},
      {4, " WARN ", false, "\x1b[38;2;255;255;000m"},
      {5, "NOTICE", false, "\x1b[38;2;000;128;000m"},
      {6, " INFO ", false, "\x1b[38;2;255;255;255m"},
      {7, "DEBUG ", false, ""},
      {8, "$_$", false, ""},
      {0xFFFF, "$_$", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Fresh streams for each case, so Read returns that case's line alone. They close at the end
    // of the iteration, and the next iteration or TearDown replaces the overrides before anything
    // else is logged.
    const CapturedStream out;
    const CapturedStream err;
    overrides_.console_stdout = out.get();
    overrides_.console_stderr = err.get();
    Apply();
    const LogLevel level = static_cast<LogLevel>(c.level);
    EXPECT_EQ(fmt::format("{}", level), c.name);
    Logger::Log(level, "line {}\n", c.level);
    const std::string line = FormatLogLine(level, fmt::format("line {}\n", c.level));
    EXPECT_NE(line.find(fmt::format("]<{}>: line", c.name)), std::string::npos) << line;
    // A level without a colour gets no reset sequence either. For the others the reset follows the
    // whole line, including its newline.
    const std::string reset = *c.escape != '\0' ? "\x1b[0m" : "";
    const std::string expected = c.escape + line + reset;
    // Both streams are compared, so a line written to the wrong one or to both fails.
    EXPECT_EQ(err.Read(), c.to_stderr ? expected : "");
    EXPECT_EQ(out.Read(), c.to_stderr ? "" : expected);
  }
}

TEST_F(LoggerTest, LevelFilterSkipsFormattingAndIsUnsigned) {
  Logger& logger = Logger::Instance();
  logger.SetCallback(&RecordingCallback);
  // Without decoration the delivered text is exactly "counted".
  logger.SetDecorate(false);
  struct Case {
    uint32_t max_level;
    int level;
    bool passes;
  };
  // The limit is inclusive: 3 passes a maximum of 3 and 4 does not. 0x10000 is one above 0xFFFF,
  // and -1 becomes the largest unsigned value, so it is filtered instead of counting as below 0.
  const Case cases[] = {
      {0xFFFF, 0, true},   {0xFFFF, 7, true}, {0xFFFF, 0xFFFF, true}, {0xFFFF, 0x10000, false},
      {0xFFFF, -1, false},  // 0xFFFFFFFF unsigned
      {3, 3, true},        {3, 4, false},     {0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_level << " " << c.level);
    logger.SetMaxLevel(c.max_level);
    g_events.clear();
    g_counted_formats = 0;
    Logger::Log(static_cast<LogLevel>(c.level), "{}", Counted{});
    // A count of 0 shows that the filter acts before formatting, not merely before output.
    EXPECT_EQ(g_counted_formats, c.passes ? 1 : 0);
    ASSERT_EQ(g_events.size(), c.passes ? 1u : 0u);
    if (c.passes) {
      EXPECT_EQ(g_events[0].text, "counted");
      EXPECT_EQ(g_events[0].level, c.level);
    }
  }
}

TEST_F(LoggerTest, FormatErrorIsWrittenUndecoratedAtLevel3EvenBelowMaxLevel3) {
  Logger& logger = Logger::Instance();
  logger.SetCallback(&RecordingCallback);
  logger.SetMaxLevel(1);
  Logger::Log(static_cast<LogLevel>(1), "{} {}", 1);  // passes the filter, then fails
  Logger::Log(LogLevel::Warn, "{} {}", 1);            // filtered: never formatted
  // Only the first call leaves an event. Its level 3 is above the maximum of 1, so the error text
  // does not go through the filter again.
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].level, 3);
  EXPECT_EQ(g_events[0].text, FormatErrorText("{} {}"));
}

TEST_F(LoggerTest, CallbackReplacesDebuggerAndConsoleThenSink) {
  FixClocks();
  // An attached debugger with a recording hook is needed here: only then does the absence of a
  // "debugger" event show that the callback took its place.
  overrides_.debugger_attached = true;
  overrides_.debugger_output = &RecordingDebugger;
  Apply();
  // The logger holds a pointer to this local, so no message may be logged between the end of the
  // test body and TearDown, which detaches it.
  RecordingSink sink;
  Logger& logger = Logger::Instance();
  logger.SetCallback(&RecordingCallback);
  logger.SetSink(&sink);
  Logger::Log(LogLevel::Error, "row {} of {}\n", 3, 9);
  const std::string line = FormatLogLine(LogLevel::Error, "row 3 of 9\n");
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].output, "callback");
  EXPECT_EQ(g_events[0].text, line);
  EXPECT_EQ(g_events[1].output, "sink");
  EXPECT_EQ(g_events[1].level, 3);
  EXPECT_EQ(g_events[1].text, line);
  EXPECT_EQ(out_.Read(), "");
  EXPECT_EQ(err_.Read(), "");
}

TEST_F(LoggerTest, WithoutCallbackDebuggerAndConsoleGetTheLineThenSink) {
  overrides_.debugger_attached = true;
  overrides_.debugger_output = &RecordingDebugger;
  Apply();
  RecordingSink sink;
  Logger& logger = Logger::Instance();
  logger.SetSink(&sink);
  logger.SetDecorate(false);
  Logger::Log(LogLevel::Debug, "plain {}\n", 1);
  ASSERT_EQ(g_events.size(), 2u);
  // g_events fixes the order of debugger and sink. The console writes to a file instead, so its
  // place in that order is not checked.
  EXPECT_EQ(g_events[0].output, "debugger");
  EXPECT_EQ(g_events[0].text, "plain 1\n");
  EXPECT_EQ(g_events[1].output, "sink");
  EXPECT_EQ(g_events[1].text, "plain 1\n");
  // Debug has no colour, so the stream holds the bare text without escape sequences.
  EXPECT_EQ(out_.Read(), "plain 1\n");
}

TEST_F(LoggerTest, ConsoleNeedsATerminalOnStdoutAndConsoleOutput) {
  overrides_.debugger_attached = true;
  overrides_.debugger_output = &RecordingDebugger;
  overrides_.stdout_is_terminal = false;  // redirected: stderr's state does not matter
  Apply();
  // Error would go to stderr and Info to stdout, so the pair covers both console streams.
  Logger::Log(LogLevel::Error, "e{}", 1);
  Logger::Log(LogLevel::Info, "i{}", 1);
  EXPECT_EQ(err_.Read(), "");
  EXPECT_EQ(out_.Read(), "");
  ASSERT_EQ(g_events.size(), 2u);  // the debugger still gets both

  overrides_.stdout_is_terminal = true;
  Apply();
  Logger::Instance().SetConsoleOutput(false);
  Logger::Log(LogLevel::Error, "e{}", 2);
  EXPECT_EQ(err_.Read(), "");
  // The third event is the debugger's: switching the console off leaves that output working.
  EXPECT_EQ(g_events.size(), 3u);
}

TEST_F(LoggerTest, WriteOverloadsPassExactCharacters) {
  Logger& logger = Logger::Instance();
  logger.SetCallback(&RecordingCallback);
  // Decoration is still on from SetUp, yet the texts below arrive bare: Write passes on what it is
  // given, and the prefix is not its work.
  logger.Write(5, "terminated");
  logger.Write(6, "pointer and length", 7);
  // The explicit 9 counts four letters, the zero and four more letters; building the view from the
  // literal alone would stop at the zero.
  logger.Write(7, std::string_view("with\0zero", 9));
  // A null pointer is delivered as an empty message, not skipped, hence the fourth event.
  logger.Write(4, static_cast<const char*>(nullptr));
  ASSERT_EQ(g_events.size(), 4u);
  EXPECT_EQ(g_events[0].text, "terminated");
  EXPECT_EQ(g_events[1].text, "pointer");
  EXPECT_EQ(g_events[1].level, 6);
  EXPECT_EQ(g_events[2].text, std::string("with\0zero", 9));
  EXPECT_EQ(g_events[3].text, "");
}

// A console write that fails ends the line's output silently: no exception
// reaches the caller and the sink is not reached.
TEST_F(LoggerTest, FailedConsoleWriteIsSilent) {
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
#if defined(_WIN32)
  const char* const null_device = "NUL";
#else
  const char* const null_device = "/dev/null";
#endif
  // Opened for reading only, so writes to this stream fail without needing a full disk or a closed
  // pipe.
  const std::unique_ptr<std::FILE, Close> read_only(std::fopen(null_device, "r"));
  ASSERT_TRUE(read_only);
  overrides_.console_stdout = read_only.get();
  overrides_.console_stderr = read_only.get();
  Apply();
  RecordingSink sink;
  Logger::Instance().SetSink(&sink);
  // The two calls take different routes: Error is coloured and goes to stderr, Debug is plain and
  // goes to stdout.
  EXPECT_NO_THROW(Logger::Log(LogLevel::Error, "colour {}", 1));
  EXPECT_NO_THROW(Logger::Log(LogLevel::Debug, "plain {}", 1));
  // The sink is the one recording output installed, so an empty list means that neither line
  // reached it.
  EXPECT_TRUE(g_events.empty());
}

// Threads logging at once each show their own cached thread id.
TEST_F(LoggerTest, ConcurrentLinesCarryTheirThreadsId) {
  // Static, so that the callback can use them without a capture and still convert to a function
  // pointer; reset below for repeated runs.
  static std::mutex mismatch_mutex;
  static int mismatches = 0;
  static int lines = 0;
  mismatches = 0;
  lines = 0;
  Logger::Instance().SetCallback([](int32_t, const char* text, uint64_t length) {
    const std::string line(text, static_cast<std::size_t>(length));
    // The check relies on the callback running on the thread that logged, so that
    // GetCachedThreadId here gives the id the line should carry.
    const std::string tag = fmt::format(" [{}@", GetCachedThreadId());
    const std::lock_guard<std::mutex> lock(mismatch_mutex);
    ++lines;
    if (line.find(tag) == std::string::npos) ++mismatches;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logger::Log(LogLevel::Info, "{} {}", t, i);
    });
  }
  // After the joins no callback is running, so the counters can be read without the mutex. Four
  // threads of 50 messages make 200 lines.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lines, 200);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
