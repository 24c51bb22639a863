#pragma once
// Shared by the fuzz harnesses, their seed generator and the regression
// replay: a reader over the fuzz input, the geometries the decoder harnesses
// choose from, and the byte layouts the seeds are written in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// A property of the code under test that failed: reported as a crash, so the
// fuzzer keeps the input and the regression replay fails on it.
#define QO_FUZZ_CHECK(cond)                                                         \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace qo_fuzz {

// Takes values off the front of the input; once it runs dry every value is 0,
// so that any input, however short, is a complete test case.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Remaining() const { return size_ - pos_; }

  template <class T>
  T Take() {
    T value{};
    const size_t n = std::min(sizeof(T), Remaining());
    if (n > 0) std::memcpy(&value, data_ + pos_, n);
    pos_ += n;
    return value;
  }

  // Up to `n` bytes, fewer when the input ends first.
  std::vector<uint8_t> TakeBytes(size_t n) {
    n = std::min(n, Remaining());
    std::vector<uint8_t> bytes(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return bytes;
  }

  std::vector<uint8_t> TakeRest() { return TakeBytes(Remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Writes values in the layout FuzzInput takes them (native byte order, as the
// fuzzer sees it).
class SeedWriter {
 public:
  template <class T>
  SeedWriter& Put(T value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
    return *this;
  }
  SeedWriter& PutBytes(const std::vector<uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Configurations the codecs serve, small and large, with heights whose last
// row (of the frame, or of each field) is short.
struct Geometry {
  int32_t width;
  int32_t height;
  bool interlaced;
  bool ten_bit;
};

inline constexpr Geometry kGeometries[] = {
    {1920, 1080, false, false}, {1920, 1080, false, true},  {1920, 1080, true, false},
    {1920, 1080, true, true},   {3840, 2160, false, false}, {3840, 2160, false, true},
    {1280, 720, false, false},  {1000, 64, false, false},   {16, 16, false, false},
    {1920, 1048, true, false},  {1920, 600, true, true},    {1440, 1084, false, false},
    {256, 64, false, false},    {48, 24, false, false},
};
inline constexpr size_t kGeometryCount = sizeof(kGeometries) / sizeof(kGeometries[0]);

// Row indices of one frame: R per frame, or 2R when interlaced.
inline int32_t RowsPerFrame(const Geometry& g) {
  const int32_t rows = (g.height + 15) / 16;
  return g.interlaced ? 2 * (rows >> 1) : rows;
}

// --- Row decoder harness -------------------------------------------------
// u8 geometry (modulo the list), u8 mode, u16 index selector, then the row.
enum RowMode : uint8_t {
  kRowDirect = 1,          // DecodeSlice on the caller's exact-size copy
  kRowTarget = 2,          // direct, into a caller's picture with guard checks
  kRowEndFrame = 4,        // afterwards send the frame's last index (empty row)
  kRowCompareKernels = 8,  // with a target: the scalar kernels must agree
};

// Index selectors below 0xC000 are taken modulo the frame's rows; above it
// they give indices just past the frame or negative ones.
inline int32_t RowIndexFromSelector(uint16_t selector, int32_t rows) {
  if (selector < 0xC000) return rows > 0 ? selector % rows : 0;
  if (selector < 0xE000) return rows + (selector & 0xFF);
  return -1 - (selector & 0xFF);
}

// --- Decoder exports harness ---------------------------------------------
// u8 geometry, u8 pixel-format selector, then packets until the input ends:
// u8 op, u8 frame id, u16 firstSlice, u16 sliceCount, u8 size mode,
// u16 payload length, payload.
inline constexpr uint8_t kOpReinit = 0xF0;  // op: init the handle again
inline constexpr uint8_t kOpFrameFlag = 1;  // op bit: packet frameFlag set

enum SizeMode : uint8_t {
  kSizeExact = 0,         // size = payload length (modes below 0x80)
  kSizeHighBits = 0x80,   // 0x80-0xBF: payload length plus bits above 32
  kSizeHuge = 0xC0,       // 0xC0-0xFD: low 32 bits claim 8 MiB or more
  kSizeNullEmpty = 0xFE,  // null data, size 0
  kSizeNull = 0xFF,       // null data, size = payload length
};

inline constexpr uint32_t kPixelFormats[] = {0x34323270u /* 422p */, 0x7031306Cu /* p10l */,
                                             0x70313062u /* p10b */, 0u, 0x12345678u};

}  // namespace qo_fuzz
