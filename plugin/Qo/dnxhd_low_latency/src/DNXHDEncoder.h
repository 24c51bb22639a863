#pragma once
// The low-latency encoder: bands of macroblock rows coded on the codec's own
// pool, each row handed out in order as soon as it and the rows above it are
// done. The words row, slice, band and group: kex_lowlatency.h.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "aligned_memory.h"
#include "cid_profiles.h"
#include "dsp.h"
#include "kex_lowlatency.h"
#include "thread_pool.h"

struct BitWriter;

inline constexpr int64_t kNoBandBudget = INT64_MAX;

class DNXHDEncoder;

// Entry points through which the slice transforms run the forward kernels;
// they use the encoder only for its kernel table.
void ForwardDct8x8Invoker(DNXHDEncoder* encoder, const int16_t* in, int16_t* out);
void ForwardDct8x8ActivityInvoker(DNXHDEncoder* encoder, const int16_t* in, int16_t* out,
                                  uint32_t* acc, int16_t dc_pred);

// The row coder's AC index: bits 1-6 the level magnitude - 1 (1 to 64),
// bit 0 set when a run follows, bit 7 set when the level is escaped.
inline constexpr int32_t kAcVlcIndices = 256;

struct QuantEntry {
  uint16_t luma[64];
  uint16_t chroma[64];
};

// One row's ready signal: set by the band task after it stored the row,
// cleared by the calling thread when it takes the row.
struct SliceSignal {
  qo::ConditionVariable cv;
  qo::Mutex mutex;
  bool ready = false;
};

// Data members are public: only the codec and its tests see this class, and
// the tests check tables and buffers directly.
class DNXHDEncoder final : public KexLowlatencyEncoder {
 public:
  DNXHDEncoder();
  ~DNXHDEncoder() override;
  DNXHDEncoder(const DNXHDEncoder&) = delete;
  DNXHDEncoder& operator=(const DNXHDEncoder&) = delete;

  // KexLowlatencyEncoder
  int Init(const LowlatencyConfig* config) override;
  void SetOutputCallback(EncoderOutputCallback callback, void* user) override;
  int EncodeFrame(const LowlatencyPicture* picture, uint8_t* out, int32_t capacity) override;

  // Tables
  // The basis (g_dct_matrix, dct.h) is constant data, complete from load;
  // this is kept as the constructor's last step and does nothing.
  static void InitStaticDctMatrix();
  void InitCidTables(int32_t compression_id);
  const uint16_t* GetQuantMatrix(int32_t q, bool luma) const;

  // Slice transform and quantisation
  void TransformSlice(const LowlatencyPicture& picture, int32_t field, int32_t slice);
  void QuantizeSlice(int32_t field, int32_t slice, uint32_t qscale, int32_t q);
  // TransformSlice for macroblocks first_mb .. first_mb + count - 1 of the
  // row, into out (512 values per macroblock) instead of coef.
  void TransformMacroblocks(const LowlatencyPicture& picture, int32_t field, int32_t slice,
                            int32_t first_mb, int32_t count, int16_t* out);
  // QuantizeSlice's work for `count` macroblocks from src to dst.
  void QuantizeMacroblocks(const int16_t* src, int16_t* dst, int32_t count, uint32_t qscale,
                           int32_t q);
  void QuantizeBlock(int32_t component, uint32_t qscale, int32_t q, const int16_t* src,
                     int16_t* dst, uint32_t* acc, int32_t dc_pred);
  void QuantizeBlockKernel(int32_t component, uint32_t qscale, int32_t q, const int16_t* src,
                           int16_t* dst, uint32_t* acc, int32_t dc_pred);

  // Row coder: returns the coded row's size in bytes.
  // Upper bound of a coded row of mb_cols macroblocks (every AC level escaped
  // with the longest code); row buffers are at least this large.
  static int32_t MaxSliceBytes(int32_t mb_cols, bool ten_bit);
  // Upper bound of a coded row at the top index, where every AC level is 0,
  // for any picture.
  static int32_t TopIndexSliceBytes(int32_t mb_cols, bool ten_bit);
  int32_t EncodeSliceRow(BitWriter& writer, int32_t field, int32_t slice, uint32_t qscale,
                         int32_t q, bool quantize);
  // The band tasks' row: TransformSlice and EncodeSliceRow(quantize true) in
  // one pass, group by group, so that a group's coefficients and levels stay
  // in a small local buffer instead of coef and levels. Same coded bytes.
  int32_t TransformAndEncodeSliceRow(BitWriter& writer, const LowlatencyPicture& picture,
                                     int32_t field, int32_t slice, uint32_t qscale, int32_t q);

  // Frame pipeline
  int EncodeInterlacedFrame(const LowlatencyPicture* picture, uint8_t* out, int32_t capacity);
  int EncodeProgressiveFrame(const LowlatencyPicture* picture, uint8_t* out, int32_t capacity);
  // budget: the bytes the band's rows may take together (kNoBandBudget: no
  // limit). A row that would leave each later row of the band less than
  // top_slice_bytes is coded again at a higher index; from then on the band
  // paces itself, each row within an even split of what is left.
  void EncodeFieldSliceBand(const LowlatencyPicture& picture, int32_t band, int32_t field,
                            int64_t budget);
  void EncodeSliceBand(const LowlatencyPicture& picture, int32_t band, int64_t budget);
  // Codes row `slice` again at the lowest index above q whose size is at most
  // `limit` bytes, 63 at the latest; returns the index and sets *bytes.
  int32_t RecodeSliceWithin(const LowlatencyPicture& picture, int32_t field, int32_t slice,
                            int32_t q, int64_t limit, int32_t* bytes);
  void AllocCoefBuffers();
  void FreeCoefBuffers();
  void AllocSliceBuffers();

  // Frame analysis passes (nothing in the row pipeline calls them)
  void TransformProgressiveFrameAsync(const LowlatencyPicture* picture);
  void TransformInterlacedFrameAsync(const LowlatencyPicture* picture);
  void AnalyzeFrameAsync(const LowlatencyPicture* picture, uint32_t* total);
  uint32_t QuantizeFrameAsync(uint32_t qscale, int32_t field, int32_t q);
  uint32_t MeasureFieldActivity(int32_t field);
  void TransformSliceActivity(const LowlatencyPicture& picture, int32_t field, int32_t slice,
                              uint32_t* activity);
  void QuantizeSliceActivity(int32_t field, int32_t slice, uint32_t qscale, int32_t q);
  void BlockActivity(int32_t component, const int16_t* coef, uint32_t* acc, int16_t dc_pred);

  // Fields
  int32_t width = 0;
  int32_t height = 0;
  int32_t mb_size = 16;
  int32_t mb_rows = 34;
  int32_t mb_cols = 120;
  bool interlaced = true;
  int32_t q_levels = 64;
  std::array<qo::AlignedPtr<int16_t>, 2> coef;    // per field
  std::array<qo::AlignedPtr<int16_t>, 2> levels;  // per field
  std::vector<uint32_t> qscale_table;
  uint8_t block_component[4] = {0, 0, 1, 2};
  void* output_user = nullptr;
  EncoderOutputCallback output_callback = nullptr;
  std::vector<QuantEntry, qo::AlignedAllocator<QuantEntry, 32>> quant_matrices;
  std::vector<qo::AlignedPtr<uint8_t>> slice_buffers;
  std::vector<std::unique_ptr<SliceSignal>> slice_signals;
  std::vector<int32_t> slice_bytes;
  std::vector<uint32_t> slice_activity;
  const CidProfile* profile = nullptr;
  std::vector<uint32_t> ac_vlc_lengths;
  std::vector<uint32_t> ac_vlc_codes;
  std::vector<uint32_t> run_vlc_lengths;
  std::vector<uint32_t> run_vlc_codes;
  std::vector<int32_t> band_end;
  bool ten_bit = false;
  int32_t target_frame_bytes = 1250000;
  int32_t start_q = 0;
  std::vector<int32_t> slice_q;  // one entry per row (no fixed limit)

  // Implementation state beyond the record above.
  bool initialised = false;        // Init returned 1
  int32_t slice_buffer_bytes = 0;  // size of each row buffer
  int32_t top_slice_bytes = 0;     // TopIndexSliceBytes of the geometry
  // The room every frame is kept within, from offset 0 of the output. A
  // geometry whose rows could pass it even at the top index gets no limit.
  int32_t frame_limit_bytes = kEncoderFrameLimitBytes;
  DspContext dsp;  // the kernel table, chosen at construction

  // Declared last so that it is destroyed first: its workers read everything
  // above.
  ThreadPool pool;
};
