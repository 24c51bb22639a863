// Fuzz harness: one coded row through the decoder, with the geometry, the
// row index and the way the row is handed over taken from the input.
//
// Through DecodeSliceWithIdx the row is copied into the decoder's frame
// buffer; in the direct mode DecodeSlice reads an exact-size heap copy, so
// that the address sanitizer sees every byte read past the row, and with a
// target picture every line outside the row is checked to stay untouched,
// and on request the scalar kernels must decode the same samples.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DNXHDDecoder.h"
#include "cpu.h"
#include "fuzz_common.h"

namespace qo_fuzz_row_decoder {

using qo_fuzz::Geometry;
using qo_fuzz::kGeometries;
using qo_fuzz::kGeometryCount;

constexpr uint8_t kGuard = 0xA5;

int CountFrame(const LowlatencyPicture* /*picture*/, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

struct CachedDecoder {
  std::unique_ptr<KexLowlatencyDecoder> codec;
  int delivered = 0;
};

std::unique_ptr<KexLowlatencyDecoder> MakeDecoder(const Geometry& g, int* delivered) {
  std::unique_ptr<KexLowlatencyDecoder> codec(CreateDNXHDDecoder());
  QO_FUZZ_CHECK(codec != nullptr);
  codec->SetOutputCallback(&CountFrame, delivered);
  const LowlatencyConfig config{g.width, g.height, g.interlaced, g.ten_bit, 4, 0, 0};
  QO_FUZZ_CHECK(codec->Init(&config) == 1);
  return codec;
}

// One decoder per geometry, made on first use and kept: Init is the costly
// part, and Reset puts a decoder back into the state a fresh one has. The
// plain one runs the scalar kernels (null where those are all there is).
CachedDecoder& DecoderFor(size_t index, bool plain) {
  static std::array<CachedDecoder, kGeometryCount> decoders;
  static std::array<CachedDecoder, kGeometryCount> plain_decoders;
  CachedDecoder& cached = (plain ? plain_decoders : decoders)[index];
  if (!cached.codec) {
    if (plain) qo::SetCpuFlagsMask(0);
    cached.codec = MakeDecoder(kGeometries[index], &cached.delivered);
    if (plain) qo::SetCpuFlagsMask(~0u);
  }
  return cached;
}

// A caller's picture, each plane with a little slack in its stride and
// filled with a guard value.
struct Target {
  Target(const Geometry& g) {
    const int32_t b = g.ten_bit ? 2 : 1;
    const int32_t widths[3] = {g.width * b, (g.width >> 1) * b, (g.width >> 1) * b};
    for (int p = 0; p < 3; ++p) {
      written[p] = widths[p];
      strides[p] = widths[p] + 24;
      planes[p].assign(static_cast<size_t>(strides[p]) * static_cast<size_t>(g.height), kGuard);
    }
    guard.assign(static_cast<size_t>(strides[0]), kGuard);
    // Columns a row decodes: whole macroblocks only.
    const int32_t cols = g.width / 16;
    written[0] = cols * 16 * b;
    written[1] = written[2] = cols * 8 * b;
    picture = LowlatencyPicture{planes[0].data(), planes[1].data(), planes[2].data(),
                                strides[0],       strides[1],       strides[2],
                                g.width,          g.height,         g.ten_bit ? 1 : 0};
  }

  // Every byte outside the row's lines and decoded columns still holds the
  // guard value.
  void CheckOnlyRowWritten(const Geometry& g, int32_t index, int32_t rows_per_field) const {
    const int32_t field = g.interlaced && index >= rows_per_field ? 1 : 0;
    const int32_t row = g.interlaced ? index % rows_per_field : index;
    const int32_t lines = g.interlaced ? 2 : 1;
    for (int p = 0; p < 3; ++p) {
      for (int32_t line = 0; line < g.height; ++line) {
        const int32_t field_line = (line - field) / lines;
        const bool in_row = (line - field) % lines == 0 && line >= field &&
                            field_line >= 16 * row && field_line < 16 * row + 16;
        const uint8_t* bytes = planes[p].data() + static_cast<size_t>(line) * strides[p];
        const int32_t from = in_row ? written[p] : 0;
        QO_FUZZ_CHECK(
            std::memcmp(bytes + from, guard.data(), static_cast<size_t>(strides[p] - from)) == 0);
      }
    }
  }

  std::vector<uint8_t> planes[3];
  std::vector<uint8_t> guard;  // one line of guard bytes, the widest plane's
  int32_t strides[3];
  int32_t written[3];
  LowlatencyPicture picture;
};

int Run(const uint8_t* data, size_t size) {
  qo_fuzz::FuzzInput in(data, size);
  const size_t index = in.Take<uint8_t>() % kGeometryCount;
  const auto mode = in.Take<uint8_t>();
  const auto selector = in.Take<uint16_t>();
  const std::vector<uint8_t> row = in.TakeRest();
  const auto row_size = static_cast<int32_t>(row.size());

  const Geometry& g = kGeometries[index];
  CachedDecoder& cached = DecoderFor(index, false);
  auto& decoder = static_cast<DNXHDDecoder&>(*cached.codec);
  decoder.Reset();
  const int32_t rows = qo_fuzz::RowsPerFrame(g);
  QO_FUZZ_CHECK(decoder.slices_per_frame == rows);
  const int32_t slice_idx = qo_fuzz::RowIndexFromSelector(selector, rows);
  const bool in_range = slice_idx >= 0 && slice_idx < rows;
  const int delivered_before = cached.delivered;

  if ((mode & qo_fuzz::kRowDirect) == 0) {
    const int result = decoder.DecodeSliceWithIdx(row.data(), row_size, slice_idx);
    QO_FUZZ_CHECK(result == 1 || (result == -2 && row_size >= decoder.frame_buffer_capacity));
  } else if (in_range) {
    // Exact-size copy: new[] of 0 bytes still gives a pointer that owns none.
    const auto copy = std::make_unique<uint8_t[]>(row.size());
    if (!row.empty()) std::memcpy(copy.get(), row.data(), row.size());
    decoder.cur_slice_idx = slice_idx;
    if ((mode & qo_fuzz::kRowTarget) != 0) {
      const Target target(g);
      QO_FUZZ_CHECK(decoder.DecodeSlice(copy.get(), row_size, &target.picture) == 1);
      decoder.pool.WaitIdle();
      target.CheckOnlyRowWritten(g, slice_idx, decoder.mb_rows);
      if ((mode & qo_fuzz::kRowCompareKernels) != 0 && qo::DetectedCpuFlags() != 0) {
        // The plain kernels decode the same samples from any row whatever.
        CachedDecoder& plain_cached = DecoderFor(index, true);
        auto& plain = static_cast<DNXHDDecoder&>(*plain_cached.codec);
        plain.Reset();
        plain.cur_slice_idx = slice_idx;
        const Target plain_target(g);
        QO_FUZZ_CHECK(plain.DecodeSlice(copy.get(), row_size, &plain_target.picture) == 1);
        plain.pool.WaitIdle();
        for (int p = 0; p < 3; ++p) QO_FUZZ_CHECK(plain_target.planes[p] == target.planes[p]);
      }
    } else {
      QO_FUZZ_CHECK(decoder.DecodeSlice(copy.get(), row_size, nullptr) == 1);
      decoder.pool.WaitIdle();
    }
  }
  // A frame ends exactly when its last index is handed over.
  const bool ended =
      in_range && slice_idx == rows - 1 &&
      ((mode & qo_fuzz::kRowDirect) != 0 || row_size < decoder.frame_buffer_capacity);
  QO_FUZZ_CHECK(cached.delivered == delivered_before + (ended ? 1 : 0));

  if ((mode & qo_fuzz::kRowEndFrame) != 0) {
    static const uint8_t kNothing = 0;
    const int before = cached.delivered;
    QO_FUZZ_CHECK(decoder.DecodeSliceWithIdx(&kNothing, 0, rows - 1) == 1);
    QO_FUZZ_CHECK(cached.delivered == before + 1);
  }
  // Nothing of this input may still run when the next one starts.
  decoder.pool.WaitIdle();
  return 0;
}

}  // namespace qo_fuzz_row_decoder

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qo_fuzz_row_decoder::Run(data, size);
}
