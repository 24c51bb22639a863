#pragma once
// The codec's boundary with the plug-in adapters: configuration and picture
// records, output callbacks, the two abstract codec interfaces, their
// factories, and the compression-ID choice that both codecs share. Start
// reading the codec here.
//
// Words used throughout the codec:
//   macroblock  16 lines of 16 luma and 8 + 8 chroma samples, coded as eight
//               8x8 blocks (macroblock.h).
//   row, slice  one macroblock row of a field (interlaced) or of the frame:
//               16 lines, coded alone, sent as one packet. "Slice" is the
//               name in the interfaces and members (slice_idx,
//               TransformSlice, EncodeSliceRow); "row" in prose. The rows of
//               a frame are numbered in coding order, field 0's first.
//   group       eight macroblocks of a row, starting on a byte boundary
//               behind a 16-bit byte count; a short last group is filled up
//               with macroblocks beyond the right edge.
//   band        the consecutive rows of one field that one encoder pool task
//               codes in order with its own rate control (band_end); there
//               are as many bands as workers. The decoder has no bands: it
//               queues one task per row.
//   top index   quantiser index 63. From 56 on every AC level is 0, so a row
//               at 63 has a small worst case that no picture can pass; the
//               encoder's frame limit rests on it.

#include <cstdint>

#include "macroblock.h"

struct LowlatencyConfig {
  int32_t width;
  int32_t height;  // whole frame, also when interlaced
  bool interlaced;
  bool ten_bit;
  int32_t thread_count;        // requested workers
  int32_t target_frame_bytes;  // encoder only
  int32_t reserved;            // always 0
};
static_assert(sizeof(LowlatencyConfig) == 24);

// Planar 4:2:2. format 0: 8-bit samples in bytes; 1: 10-bit samples in
// little-endian 16-bit words. Strides are in bytes.
struct LowlatencyPicture {
  uint8_t* y;
  uint8_t* cb;
  uint8_t* cr;
  int32_t y_stride;
  int32_t cb_stride;
  int32_t cr_stride;
  int32_t width;
  int32_t height;
  int32_t format;
};
static_assert(sizeof(LowlatencyPicture) == 48);

using EncoderOutputCallback = int (*)(uint8_t* out, int32_t offset, int32_t size, void* user,
                                      bool last_slice, const int32_t* field_bytes,
                                      int32_t field_count);
using DecoderOutputCallback = int (*)(const LowlatencyPicture* picture, void* user);

class KexLowlatencyEncoder {
 public:
  virtual ~KexLowlatencyEncoder() = default;
  virtual int Init(const LowlatencyConfig* config) = 0;
  virtual void SetOutputCallback(EncoderOutputCallback callback, void* user) = 0;
  virtual int EncodeFrame(const LowlatencyPicture* picture, uint8_t* out, int32_t capacity) = 0;
};

class KexLowlatencyDecoder {
 public:
  virtual ~KexLowlatencyDecoder() = default;
  virtual int Init(const LowlatencyConfig* config) = 0;
  virtual int DecodeSlice(const uint8_t* data, int32_t size, const LowlatencyPicture* target) = 0;
  virtual int DecodeSliceWithIdx(const uint8_t* data, int32_t slice_enc_size,
                                 int32_t slice_idx) = 0;
  virtual void SetOutputCallback(DecoderOutputCallback callback, void* user) = 0;
  virtual void Reset() = 0;
};

// New, unconfigured codec objects, or null when memory cannot be had. Delete
// them through the interface (the adapters hold them in std::unique_ptr).
KexLowlatencyEncoder* CreateDNXHDEncoder();
KexLowlatencyDecoder* CreateDNXHDDecoder();

// The compression ID that a geometry and bit depth are coded with, or 0 when
// there is none. Height takes no part.
constexpr int32_t ChooseCompressionId(bool interlaced, int32_t width, bool ten_bit) {
  if (interlaced) {
    if (width != 1920) return 0;
    return ten_bit ? 1241 : 1242;
  }
  if (width == 1920 || width == 3840) return ten_bit ? 1235 : 1237;
  return ten_bit ? 0 : 1273;
}

// Whether interlaced rows cover a picture of `height` lines exactly. Each
// field takes height / 2 lines (the decoder places height >> 1), in
// ((height + 15) / 16) / 2 rows, while the packets of a frame count
// (height + 15) / 16 rows: an odd line count leaves field 0's last line out,
// an odd row count leaves the last 16 lines of each field out. 1080 lines are
// 68 rows, 34 per field.
constexpr bool InterlacedHeightFits(int32_t height) {
  return height > 0 && height % 2 == 0 && FrameMbRows(height) % 2 == 0;
}

// The room the encoder keeps every frame within, the 8-byte gap before the
// first row included: the plug-in's output buffer. Each band gets a share of
// it by its rows, and a row that would leave its band's later rows less than
// their top-index size is coded again at a higher index (DNXHDEncoder.h).
inline constexpr int32_t kEncoderFrameLimitBytes = 8388608;

// Bytes of a frame whose rows are all coded at the top index, each at its
// worst case. The encoder keeps a frame within kEncoderFrameLimitBytes when 8
// plus this is not above it; 0 for a geometry without rows.
int64_t TopIndexFrameBytes(int32_t width, int32_t height, bool interlaced, bool ten_bit);
