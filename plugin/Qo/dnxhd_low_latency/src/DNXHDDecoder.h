#pragma once
// The low-latency decoder: rows are copied into a compressed-frame buffer,
// decoded in parallel on the codec's own pool as they arrive, and the picture
// is handed out when the frame's last row has been decoded. The words row,
// slice and group: kex_lowlatency.h.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "aligned_memory.h"
#include "cid_profiles.h"
#include "dsp.h"
#include "kex_lowlatency.h"
#include "thread_pool.h"
#include "vlc.h"

struct BitReader;

struct DequantEntry {
  uint32_t luma[64];
  uint32_t chroma[64];
};

// One entry of the row decoder's combined code tables (see ac_fast).
struct FastCode {
  uint16_t value;  // AC: level code; run: run value; link: first entry of the second level
  uint8_t length;  // the code's whole length in bits; link: index bits of the second level
  uint8_t flags;   // kFast* below
};
constexpr uint8_t kFastEscape = 1;   // AC: escape bits follow the sign
constexpr uint8_t kFastRun = 2;      // AC: a run code follows
constexpr uint8_t kFastEob = 4;      // AC: end of block
constexpr uint8_t kFastLink = 0x80;  // root entry: look the next bits up in the second level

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
  // Blocks through the reader, the reference path; a row's blocks normally
  // take the bit window of dec_row_decoder.cpp, which gives the same result.
  int32_t DecodeBlock(int32_t n, BitReader& reader, int16_t* coef, const uint32_t* luma,
                      const uint32_t* chroma, int32_t* dc_pred);
  // Derives ac_fast and run_fast from ac_vlc and run_vlc (checked before).
  void BuildFastTables();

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
  qo::AlignedPtr<uint8_t> frame_buffer;  // zeroed pages, written before read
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
  DspContext dsp;            // the kernel table, chosen at construction
  // The row decoder's combined code tables: one lookup on the next bits gives
  // a code's whole length and what it stands for (level code, escape, run,
  // end of block), so a coefficient costs one or two dependent loads. Built by
  // Init from the checked ac_vlc and run_vlc; while empty, every block takes
  // DecodeBlock.
  std::vector<FastCode> ac_fast;
  std::vector<FastCode> run_fast;
  // The common coefficients in one lookup: indexed by the next 12 bits, the
  // whole entry of an AC code, its sign and its run code when all of them
  // fit in those bits (kCombo* in dec_row_decoder.cpp); kComboMiss elsewhere.
  std::vector<uint32_t> ac_combo;
  // The dequantiser's rounding term by component (0 luma, 1 chroma) and scan
  // position: 0 where the weight is 32, else 32. Built with ac_combo.
  std::array<std::array<uint8_t, 64>, 2> ac_round{};
  // Basis row 0 is constant: a DC-only block reconstructs to one value.
  bool dc_only_flat = false;
  // dequant_matrices entry of each 11-bit quantiser scale, -1 where none.
  std::array<int8_t, 2048> dequant_index;

  // Declared last so that it is destroyed first: its workers read everything
  // above.
  ThreadPool pool;
};
