// The bridge from LogFormatted to the host's log callback.
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_log.h"

namespace {

// One message as a callback received it. Keeping the passed length beside the strlen result lets a
// test show that a text arrived whole and that its first zero comes right after its last
// character.
struct Received {
  int which;  // 1 = CallbackA, 2 = CallbackB
  int32_t level;
  std::string text;
  int32_t length;
  std::size_t strlen_of_text;  // characters before the terminating zero
};

// Record takes this lock because callbacks may run on several threads. The tests read and clear
// g_received without it, which is sound only while no other thread logs.
std::mutex g_received_mutex;
std::vector<Received> g_received;

// Copies the text during the call, so no test relies on the pointer afterwards. The copy follows
// the length while strlen follows the terminator, so an embedded zero would make the two counts
// differ.
void Record(int which, int32_t level, const char* text, int32_t length) {
  const std::lock_guard<std::mutex> lock(g_received_mutex);
  g_received.push_back({which, level, std::string(text, static_cast<std::size_t>(length)), length,
                        std::strlen(text)});
}
// The callback signature has no user pointer, so each function passes its own number to Record.
void CallbackA(int32_t level, const char* text, int32_t length) { Record(1, level, text, length); }
void CallbackB(int32_t level, const char* text, int32_t length) { Record(2, level, text, length); }

// Provokes the same failure in fmt directly and returns its wording, so the tests need not
// hard-code library text. fmt::runtime moves the format check to run time; a constant bad string
// could otherwise be rejected while compiling.
std::string FormatErrorText(const char* format, int arg) {
  try {
    (void)fmt::format(fmt::runtime(format), arg);
  } catch (const fmt::format_error& e) {
    return e.what();
  }
  return "no error";
}

// Argument types whose formatting throws, to reach LogFormatted's handlers.
struct ThrowsRuntimeError {};
// An int is not derived from std::exception, so a handler for that class cannot catch it.
struct ThrowsInt {};

}  // namespace

// parse is inherited from the int formatter, so "{}" is accepted and the exception comes from
// format alone.
template <>
struct fmt::formatter<ThrowsRuntimeError> : fmt::formatter<int> {
  auto format(ThrowsRuntimeError, fmt::format_context&) const -> fmt::format_context::iterator {
    throw std::runtime_error("not a format error");
  }
};
template <>
struct fmt::formatter<ThrowsInt> : fmt::formatter<int> {
  auto format(ThrowsInt, fmt::format_context&) const -> fmt::format_context::iterator { throw 7; }
};

namespace {

class HostLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback outlives a single test, so it is detached before the records are cleared.
    SetLogging(nullptr);
    g_received.clear();
  }
  void TearDown() override { SetLogging(nullptr); }
};

TEST_F(HostLogTest, WithoutCallbackNothingIsDeliveredAndNothingFails) {
  LogFormatted(3, "dropped {}", 1);
  // Two placeholders but one argument: the error path must also stay silent without a callback.
  LogFormatted(3, "format error {} {}", 1);
  LogMessage(3, "dropped");
  SetLogging(&CallbackA);
  SetLogging(nullptr);
  LogFormatted(3, "dropped again {}", 2);
  EXPECT_TRUE(g_received.empty());
}

TEST_F(HostLogTest, LaterSetLoggingReplacesTheCallback) {
  SetLogging(&CallbackA);
  LogFormatted(3, "first {}", 1);
  SetLogging(&CallbackB);
  LogFormatted(3, "second {}", 2);
  LogFormatted(4, "third {}", 3);
  ASSERT_EQ(g_received.size(), 3u);
  EXPECT_EQ(g_received[0].which, 1);
  EXPECT_EQ(g_received[0].text, "first 1");
  EXPECT_EQ(g_received[1].which, 2);
  EXPECT_EQ(g_received[1].text, "second 2");
  EXPECT_EQ(g_received[2].which, 2);
  EXPECT_EQ(g_received[2].level, 4);  // passed through unchanged
}

TEST_F(HostLogTest, ArgumentsFormatAsDecimalAndLongMessagesArriveWhole) {
  SetLogging(&CallbackA);
  // 2147483648 is one above the int32_t maximum and would print as negative if the argument were
  // narrowed to a signed type.
  LogFormatted(3, "{}", 0x80000000u);
  LogFormatted(3, "fourcc {}", 0x34323270u);  // '422p'
  LogFormatted(3, "{} {}", -2051, 8388608u);
  // Width 1000 pads the 5 with 999 spaces on the left, and the bar makes 1001 characters.
  LogFormatted(3, "{:>1000}|", 5);  // beyond the 500-character inline buffer
  ASSERT_EQ(g_received.size(), 4u);
  EXPECT_EQ(g_received[0].text, "2147483648");
  EXPECT_EQ(g_received[1].text, "fourcc 875704944");
  EXPECT_EQ(g_received[2].text, "-2051 8388608");
  const Received& big = g_received[3];
  EXPECT_EQ(big.length, 1001);
  EXPECT_EQ(big.strlen_of_text, 1001u);
  EXPECT_EQ(big.text, std::string(999, ' ') + "5|");
}

TEST_F(HostLogTest, FormatErrorDeliversTheLibraryTextAtLevel3) {
  SetLogging(&CallbackA);
  // The requested levels 6 and 0 lie on both sides of 3, so the checks below show that the error
  // level replaces them.
  LogFormatted(6, "missing {} {}", 1);
  LogFormatted(0, "bad spec {:q}", 1);
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[0].level, 3);
  EXPECT_EQ(g_received[0].text, FormatErrorText("missing {} {}", 1));
  EXPECT_EQ(g_received[1].level, 3);
  EXPECT_EQ(g_received[1].text, FormatErrorText("bad spec {:q}", 1));
  // Guards the comparisons above: had fmt raised nothing, FormatErrorText would return "no error",
  // which lacks this word.
  EXPECT_NE(g_received[0].text.find("argument"), std::string::npos) << g_received[0].text;
}

TEST_F(HostLogTest, OtherStandardExceptionsAreDroppedAndForeignOnesPassThrough) {
  SetLogging(&CallbackA);
  EXPECT_NO_THROW(LogFormatted(3, "{}", ThrowsRuntimeError{}));
  EXPECT_TRUE(g_received.empty());
  EXPECT_THROW(LogFormatted(3, "{}", ThrowsInt{}), int);
  EXPECT_TRUE(g_received.empty());
}

TEST_F(HostLogTest, PluginMessageConventionAddsTagAndSourceLocation) {
  SetLogging(&CallbackA);
  // The placeholders survive the macro and are filled with 7 and 9 afterwards. The 48 is a plain
  // argument, not this line's number, and reappears as "(48, 0)".
  LogFormatted(3, QO_PLUGIN_MESSAGE("unsupported size {}x{}", 48), 7u, 9u);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].text,
            std::string("#QoCodec unsupported size 7x9\n>") + __FILE__ + "(48, 0)");
  EXPECT_EQ(std::string(QO_PLUGIN_MESSAGE("text", 48)),
            std::string("#QoCodec text\n>") + __FILE__ + "(48, 0)");
}

// Messages logged while another thread swaps the callback each reach exactly
// one of the two callbacks (and TSan sees no race on the callback word).
TEST_F(HostLogTest, SetLoggingWhileOtherThreadsLog) {
  // Static storage lets the lambdas below use the counters without a capture, which they need to
  // convert to a function pointer. The explicit resets keep a repeated run in the same process
  // from adding to old totals.
  static std::atomic<int> count_a{0};
  static std::atomic<int> count_b{0};
  count_a = 0;
  count_b = 0;
  const LogCallback a = [](int32_t, const char*, int32_t) { count_a.fetch_add(1); };
  const LogCallback b = [](int32_t, const char*, int32_t) { count_b.fetch_add(1); };
  // Installed before the threads start, and the swaps never pass null, so there is no moment at
  // which a message may be dropped.
  SetLogging(a);
  constexpr int kThreads = 4;
  constexpr int kMessages = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kMessages; ++i) LogFormatted(3, "message {}", i);
    });
  }
  for (int i = 0; i < 200; ++i) SetLogging(i % 2 == 0 ? b : a);
  for (std::thread& t : threads) t.join();
  // The split between a and b depends on timing, but the sum must be 4 * 500 = 2000: less means a
  // lost message, more a double delivery.
  EXPECT_EQ(count_a.load() + count_b.load(), kThreads * kMessages);
}

}  // namespace
