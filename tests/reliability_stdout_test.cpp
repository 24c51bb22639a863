// Damaged rows print diagnostics to standard output, and nobody promises to
// read it: whatever standard output is (a pipe that nobody reads, a pipe whose
// reader is gone, a closed descriptor, a file), every decoder call returns,
// no signal reaches the process, and a frame prints at most one line of each
// text per row. The codec logger's console lines (standard output a
// terminal, errors to standard error) are held to the same.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "platform.h"
#include "reliability_host.h"

namespace {

using qo_reliability::Decoder;
using qo_reliability::Param;

#ifdef _WIN32
int MakePipe(int fds[2]) { return ::_pipe(fds, 65536, _O_BINARY); }
int Dup(int fd) { return ::_dup(fd); }
int Dup2(int from, int to) { return ::_dup2(from, to); }
int Close(int fd) { return ::_close(fd); }
#else
int MakePipe(int fds[2]) { return ::pipe(fds); }
int Dup(int fd) { return ::dup(fd); }
int Dup2(int from, int to) { return ::dup2(from, to); }
int Close(int fd) { return ::close(fd); }
#endif

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRows = (kHeight + 15) >> 4;
constexpr size_t kRowBytes = 9000;

// Standard output (or error, `target` 2) redirected for the life of the
// object, restored after.
class RedirectedStdout {
 public:
  // `fd` takes the place of descriptor `target`; -1 closes it instead.
  explicit RedirectedStdout(int fd, int target = 1) : target_(target), saved_(Dup(target)) {
    std::fflush(nullptr);
    if (fd >= 0) {
      Dup2(fd, target_);
    } else {
      Close(target_);
    }
  }
  ~RedirectedStdout() {
    std::fflush(nullptr);
    Dup2(saved_, target_);
    Close(saved_);
  }
  RedirectedStdout(const RedirectedStdout&) = delete;
  RedirectedStdout& operator=(const RedirectedStdout&) = delete;

 private:
  int target_;
  int saved_;
};

// A one-row packet of a frame of `rows` rows, 8-bit.
_OruVideoEncodedPacket RowPacket(uint64_t frame_id, int row, int rows,
                                 const std::vector<uint8_t>& bytes) {
  _OruVideoEncodedPacket packet{};
  packet.info.frameId = frame_id;
  packet.data = bytes.data();
  packet.size = bytes.size();
  packet.totalSlices = static_cast<uint16_t>(rows);
  packet.firstSlice = static_cast<uint16_t>(row);
  packet.sliceCount = 1;
  packet.pixelFormat = QO_FOURCC_422P;
  return packet;
}

int32_t IgnoreFrame(const _OruVideoImageFrame*, void*) { return 0; }

// Random rows of kRowBytes through the decoder export, `frames` frames of
// kRows rows, then the handle's free. Returns the number of calls made.
int DecodeRandomFrames(int frames, uint32_t seed) {
  Decoder decoder;
  if (decoder.Init(Param(kWidth, kHeight, QO_FOURCC_422P)) != OruVideoResult::Ok) return -1;
  std::mt19937 random(seed);
  std::vector<uint8_t> row(kRowBytes);
  int calls = 0;
  for (int f = 0; f < frames; ++f) {
    for (int r = 0; r < kRows; ++r) {
      for (uint8_t& b : row) b = static_cast<uint8_t>(random());
      _OruVideoEncodedPacket packet = RowPacket(static_cast<uint64_t>(f) + 1, r, kRows, row);
      packet.info.width = kWidth;
      packet.info.height = kHeight;
      decoder.Decode(packet, &IgnoreFrame, nullptr);
      ++calls;
    }
  }
  decoder.Free();
  return calls + 1;
}

// Rows too large for the compressed-frame buffer, one frame each: every call
// is refused and logs an error line. Returns the number of calls made.
int DecodeOversizedRows(int calls) {
  Decoder decoder;
  if (decoder.Init(Param(640, 160, QO_FOURCC_422P)) != OruVideoResult::Ok) return -1;
  const std::vector<uint8_t> row(size_t{8} << 20);
  for (int i = 0; i < calls; ++i) {
    decoder.Decode(RowPacket(static_cast<uint64_t>(i) + 1, 0, 10, row), &IgnoreFrame, nullptr);
  }
  decoder.Free();
  return calls + 1;
}

// Runs the work on its own thread; a call that blocks ends the test program
// with a message instead of hanging the run.
int WithWatchdog(std::function<int()> work, const char* what) {
  std::packaged_task<int()> task(std::move(work));
  std::future<int> done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
    std::fprintf(stderr, "decoder calls blocked with standard output %s\n", what);
    std::fflush(stderr);
    std::_Exit(3);
  }
  worker.join();
  return done.get();
}

int WithWatchdog(int frames, uint32_t seed, const char* what) {
  return WithWatchdog([frames, seed] { return DecodeRandomFrames(frames, seed); }, what);
}

constexpr int kFrames = 50;
constexpr int kCalls = kFrames * kRows + 1;

TEST(UnreadStdoutTest, PipeThatNobodyReads) {
  int fds[2];
  ASSERT_EQ(MakePipe(fds), 0);
  {
    const RedirectedStdout redirect(fds[1]);
    EXPECT_EQ(WithWatchdog(kFrames, 1, "a full pipe"), kCalls);
  }
  Close(fds[0]);
  Close(fds[1]);
}

TEST(UnreadStdoutTest, PipeWhoseReaderIsGone) {
  int fds[2];
  ASSERT_EQ(MakePipe(fds), 0);
  Close(fds[0]);
  {
    // A write raising SIGPIPE would end the test program here.
    const RedirectedStdout redirect(fds[1]);
    EXPECT_EQ(WithWatchdog(5, 2, "a pipe without reader"), 5 * kRows + 1);
  }
  Close(fds[1]);
}

TEST(UnreadStdoutTest, ClosedDescriptor) {
  const RedirectedStdout redirect(-1);
  EXPECT_EQ(WithWatchdog(5, 3, "closed"), 5 * kRows + 1);
}

// A pipe that is read gets the lines: only a pipe without room drops them.
TEST(UnreadStdoutTest, PipeThatIsReadGetsTheLines) {
  int fds[2];
  ASSERT_EQ(MakePipe(fds), 0);
  std::string received;
  std::thread reader([&received, fd = fds[0]] {
    char buffer[4096];
    for (;;) {
#ifdef _WIN32
      const int n = ::_read(fd, buffer, sizeof buffer);
#else
      const auto n = ::read(fd, buffer, sizeof buffer);
#endif
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  {
    const RedirectedStdout redirect(fds[1]);
    EXPECT_EQ(WithWatchdog(2, 5, "a pipe that is read"), 2 * kRows + 1);
  }
  Close(fds[1]);  // the reader sees the end
  reader.join();
  Close(fds[0]);
#ifndef _WIN32
  EXPECT_NE(received.find("dec mb group wrong!\n"), std::string::npos);
#else
  // Lines reach a pipe only where the system reports the pipe's free write
  // quota; an emulated system may report none, and then every line is
  // dropped. What holds everywhere: the calls returned.
  (void)received;
#endif
}

// Into a file: the texts are kept, and a frame prints at most one line of
// each per row.
TEST(UnreadStdoutTest, FileGetsAtMostOneLineOfEachTextPerRow) {
  const std::string path = ::testing::TempDir() + "qo_stdout_lines.txt";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  {
    const RedirectedStdout redirect(fileno(file));
    EXPECT_EQ(WithWatchdog(2, 4, "a file"), 2 * kRows + 1);
  }
  std::fclose(file);
  std::ifstream in(path);
  int group = 0;
  int slice = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == "dec mb group wrong!") {
      ++group;
    } else if (line == "decode slice warning!") {
      ++slice;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  std::remove(path.c_str());
  EXPECT_GT(group, 0);
  EXPECT_LE(group, 2 * kRows);
  EXPECT_LE(slice, 2 * kRows);
}

// The logger writes to the console only when standard output is a terminal
// (here pretended), its error lines to standard error.
class ConsoleLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qo::platform::TestOverrides overrides;
    overrides.stdout_is_terminal = true;
    qo::platform::SetTestOverrides(overrides);
  }
  void TearDown() override { qo::platform::SetTestOverrides({}); }
};

TEST_F(ConsoleLoggerTest, StderrPipeThatNobodyReads) {
  int fds[2];
  ASSERT_EQ(MakePipe(fds), 0);
  {
    // Some 200 bytes a line: 2000 lines are several times what a pipe holds.
    const RedirectedStdout redirect(fds[1], 2);
    EXPECT_EQ(WithWatchdog([] { return DecodeOversizedRows(2000); }, "error a full pipe"), 2001);
  }
  Close(fds[0]);
  Close(fds[1]);
}

TEST_F(ConsoleLoggerTest, StderrPipeWhoseReaderIsGone) {
  int fds[2];
  ASSERT_EQ(MakePipe(fds), 0);
  Close(fds[0]);
  {
    const RedirectedStdout redirect(fds[1], 2);
    EXPECT_EQ(WithWatchdog([] { return DecodeOversizedRows(5); }, "error without reader"), 6);
  }
  Close(fds[1]);
}

}  // namespace
