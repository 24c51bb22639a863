#pragma once
// The low-latency decoder: rows are copied into a compressed-frame buffer,
// decoded in parallel on the codec's own pool as they arrive, and the picture
// is handed out when the frame's last row has been decoded.

#include <cstdint>
#include <memory>
#include <vector>

#include "aligned_memory.h"
#include "cid_profiles.h"
#include "dct.h"
#include "kex_lowlatency.h"
#include "thread_pool.h"
#include "vlc.h"

struct BitReader;

struct DequantEntry {
  uint32_t luma[64];
  uint32_t chroma[64];
};

// Data members are public: only the codec and its tests see this class.
// Allocated with 32-byte alignment (the transform matrices need it); the
// aligned new and delete follow from the class's alignment.
class alignas(32) DNXHDDecoder final : public KexLowlatencyDecoder {
 public:
  DNXHDDecoder();
  ~DNXHDDecoder() override;
  DNXHDDecoder(const DNXHDDecoder&) = delete;
  DNXHDDecoder& operator=(const DNXHDDecoder&) = delete;

  // KexLowlatencyDecoder
  int Init(const LowlatencyConfig* config) override;
  int DecodeSlice(const uint8_t* data, int32_t size, const LowlatencyPicture* target) override;
  int DecodeSliceWithIdx(const uint8_t* data, int32_t slice_enc_size, int32_t slice_idx) override;
  void SetOutputCallback(DecoderOutputCallback callback, void* user) override;
  void Reset() override;

  // Tables and transforms
  void InitDequantTables(int32_t compression_id);
  const uint32_t* GetDequantMatrix(uint32_t qscale, bool luma) const;
  void InitDctMatrix();
  void InverseDct8Bit(const int16_t* coef, uint8_t* out) const;
  void InverseDct10Bit(const int16_t* coef, uint16_t* out) const;

  // Row decoder
  int32_t DecodeSliceRow(int32_t row, BitReader& reader, uint8_t* y, uint8_t* cb, uint8_t* cr,
                         int32_t y_step, int32_t cb_step, int32_t cr_step);
  int32_t DecodeMacroblock(int32_t row, int32_t mb, BitReader& reader, uint8_t* y, uint8_t* cb,
                           uint8_t* cr, int32_t* dc_pred, int32_t y_step, int32_t cb_step,
                           int32_t cr_step);
  int32_t DecodeBlock(int32_t n, BitReader& reader, int16_t* coef, const uint32_t* luma,
                      const uint32_t* chroma, int32_t* dc_pred);

  // Frame pipeline
  void DecodeSliceTask(const uint8_t* data, int32_t size, int32_t row, uint8_t* y, uint8_t* cb,
                       uint8_t* cr, int32_t y_step, int32_t cb_step, int32_t cr_step);
  void AllocBuffers();
  void FreeBuffers();

  // Fields
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t mb_size = 16;
  int32_t mb_rows = 34;
  int32_t mb_cols = 120;
  bool interlaced = true;
  int32_t frame_buffer_capacity = 8388608;
  int32_t frame_buffer_offset = 0;
  std::unique_ptr<uint8_t[]> frame_buffer;
  qo::AlignedPtr<uint8_t> picture_buffer;
  alignas(32) int16_t dct_matrix[64] = {};
  alignas(32) int16_t dct_matrix_t[64] = {};
  const CidProfile* profile = nullptr;
  OwnedVlc ac_vlc;
  OwnedVlc dc_vlc;
  OwnedVlc run_vlc;
  DecoderOutputCallback output_callback = nullptr;
  void* output_user = nullptr;
  int32_t cur_slice_idx = 0;
  int32_t pre_slice_idx = -1;
  int32_t slices_per_frame = 0;
  std::vector<DequantEntry, qo::AlignedAllocator<DequantEntry, 32>> dequant_matrices;
  std::vector<uint32_t> qscale_table;
  bool ten_bit = false;

  // Implementation state beyond the record above.
  bool initialised = false;  // Init returned 1
  DctKernels dct_kernels;    // chosen at construction

  // Declared last so that it is destroyed first: its workers read everything
  // above.
  ThreadPool pool;
};
