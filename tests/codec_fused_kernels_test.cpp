// The fused kernels of the hot paths, held to the kernels they fuse:
//  - forward_scan8/16 (sample load, forward DCT, scan-order store) against
//    the verified forward kernel on the loaded block, then zigzag_scan;
//  - inverse8_put/10_put against the inverse kernels followed by a copy of
//    `lines` rows into a plane, with every other byte of the plane untouched;
//  - the nonzero masks against a plain loop;
// at every CPU level this machine has. And the row decoder's combined code
// tables: rows decode to the same picture and byte count with them as with
// the bounded two-level path alone, intact or damaged.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DNXHDDecoder.h"
#include "DNXHDEncoder.h"
#include "cpu.h"
#include "dct.h"
#include "dec_bit_reader.h"
#include "level_mask.h"
#include "test_picture.h"

namespace {

constexpr uint32_t kSeed = 20240611;

struct Level {
  const char* name;
  uint32_t flags;
};

std::vector<Level> Levels() {
  std::vector<Level> levels{{"scalar", 0}};
  if (qo::DetectedCpuFlags() & qo::kCpuAvx2) levels.push_back({"avx2", qo::kCpuAvx2});
  return levels;
}

// M and T in one block of 128 values, as the kernels below take them.
const int16_t* Basis() {
  static const std::vector<int16_t> basis = [] {
    std::vector<int16_t> b(g_dct_matrix, g_dct_matrix + 64);
    b.insert(b.end(), g_dct_matrix_t, g_dct_matrix_t + 64);
    return b;
  }();
  return basis.data();
}

// Plane bytes around an 8x8 block: random content (words up to 0xFFFF
// included), with 16 guard bytes on each side of every line.
struct Plane {
  static constexpr ptrdiff_t kStride = 64;
  static constexpr ptrdiff_t kOrigin = 16;  // bytes into each line
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kStride * 10);
  uint8_t* Block() { return bytes.data() + kStride + kOrigin; }
};

TEST(FusedKernels, ForwardScanIsTheForwardTransformInScanOrder) {
  std::mt19937 rng(kSeed);
  const int16_t* m = Basis();
  const DctKernels scalar = SelectKernels(0).dct;
  for (const Level& level : Levels()) {
    SCOPED_TRACE(level.name);
    const DctKernels k = SelectKernels(level.flags).dct;
    for (int round = 0; round < 300; ++round) {
      Plane plane;
      const int mode = round % 3;  // random bytes, all-max, all-zero
      for (uint8_t& b : plane.bytes)
        b = mode == 0 ? static_cast<uint8_t>(rng()) : mode == 1 ? 0xFF : 0;
      for (const bool words : {false, true}) {
        for (int32_t lines = 0; lines <= 8; ++lines) {
          const uint16_t limit = words ? (round & 1 ? 1023 : 0xFFFF) : 255;
          // The sample block as the slice transform defines it.
          int16_t samples[64] = {};
          for (int a = 0; a < lines; ++a) {
            for (int c = 0; c < 8; ++c) {
              const uint8_t* p = plane.Block() + a * Plane::kStride;
              const int v = words ? std::min<int>(p[2 * c] | (p[2 * c + 1] << 8), limit) : p[c];
              samples[8 * a + c] = static_cast<int16_t>(v);
            }
          }
          int16_t natural[64];
          scalar.forward(samples, natural, m, m + 64);
          int16_t expected[64];
          for (int s = 0; s < 64; ++s) expected[s] = natural[zigzag_scan[s]];

          int16_t out[64 + 16];
          std::fill(std::begin(out), std::end(out), int16_t{0x5A5A});
          const auto before = plane.bytes;
          (words ? k.forward_scan16 : k.forward_scan8)(lines == 0 ? nullptr : plane.Block(),
                                                       Plane::kStride, lines, limit, out + 8, m,
                                                       m + 64);
          ASSERT_EQ(plane.bytes, before) << "input changed";
          ASSERT_TRUE(std::equal(expected, expected + 64, out + 8))
              << (words ? "words" : "bytes") << ", lines " << lines << ", round " << round;
          ASSERT_TRUE(std::all_of(out, out + 8, [](int16_t v) { return v == 0x5A5A; }));
          ASSERT_TRUE(std::all_of(out + 72, out + 80, [](int16_t v) { return v == 0x5A5A; }));
        }
      }
    }
  }
}

TEST(FusedKernels, InversePutStoresTheInverseTransformsLines) {
  std::mt19937 rng(kSeed + 1);
  const int16_t* m = Basis();
  const DctKernels scalar = SelectKernels(0).dct;
  for (const Level& level : Levels()) {
    SCOPED_TRACE(level.name);
    const DctKernels k = SelectKernels(level.flags).dct;
    for (int round = 0; round < 300; ++round) {
      int16_t coef[64];
      for (int i = 0; i < 64; ++i) {
        // Random, extreme, sparse and DC-only blocks.
        const int kind = round % 4;
        const int v = kind == 0   ? static_cast<int16_t>(rng())
                      : kind == 1 ? (i % 2 ? 32767 : -32768)
                      : kind == 2 ? (rng() % 8 == 0 ? static_cast<int>(rng() % 2001) - 1000 : 0)
                                  : (i == 0 ? static_cast<int>(rng() % 12000) - 2000 : 0);
        coef[i] = static_cast<int16_t>(v);
      }
      for (const bool ten_bit : {false, true}) {
        const int bytes_per_line = ten_bit ? 16 : 8;
        uint8_t block[128];
        if (ten_bit) {
          uint16_t words[64];
          scalar.inverse10(coef, words, m, m + 64);
          for (int i = 0; i < 64; ++i) {
            block[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
            block[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
          }
        } else {
          scalar.inverse8(coef, block, m, m + 64);
        }
        for (int32_t lines = 0; lines <= 8; ++lines) {
          Plane plane;
          for (uint8_t& b : plane.bytes) b = static_cast<uint8_t>(rng());
          std::vector<uint8_t> expected = plane.bytes;
          for (int a = 0; a < lines; ++a) {
            std::memcpy(expected.data() + Plane::kStride * (1 + a) + Plane::kOrigin,
                        block + a * bytes_per_line, static_cast<size_t>(bytes_per_line));
          }
          (ten_bit ? k.inverse10_put : k.inverse8_put)(coef, plane.Block(), Plane::kStride, lines,
                                                       m, m + 64);
          ASSERT_EQ(plane.bytes, expected)
              << (ten_bit ? "10-bit" : "8-bit") << ", lines " << lines << ", round " << round;
        }
      }
    }
  }
}

// The row decoder fills a block that has only DC with one value instead of
// running the inverse transform; that value must be what the transform gives
// for every 16-bit DC, at both sample sizes.
TEST(FusedKernels, DcOnlyBlocksReconstructToOneValue) {
  const int16_t* m = Basis();
  for (const Level& level : Levels()) {
    SCOPED_TRACE(level.name);
    const DctKernels k = SelectKernels(level.flags).dct;
    for (int32_t dc = -32768; dc <= 32767; dc += 7) {
      int16_t coef[64] = {};
      coef[0] = static_cast<int16_t>(dc);
      const int32_t t =
          std::clamp((m[64] * dc + 256) >> 9, -32768, 32767);  // transpose entry [0][0]
      const int32_t r = std::clamp((t * m[0] + 16384) >> 15, -32768, 32767);
      uint8_t bytes[64];
      uint16_t words[64];
      k.inverse8(coef, bytes, m, m + 64);
      k.inverse10(coef, words, m, m + 64);
      for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(bytes[i], std::clamp(r, 0, 255)) << "DC " << dc;
        ASSERT_EQ(words[i], std::clamp(r, 0, 1023)) << "DC " << dc;
      }
    }
  }
}

TEST(FusedKernels, NonzeroMasksMarkEveryNonzeroLevel) {
  std::mt19937 rng(kSeed + 2);
  constexpr int kBlocks = 40;
  std::vector<int16_t> levels(64 * kBlocks);
  for (int b = 0; b < kBlocks; ++b) {
    for (int i = 0; i < 64; ++i) {
      int16_t& v = levels[static_cast<size_t>(64 * b + i)];
      switch (b % 5) {
        case 0: v = static_cast<int16_t>(rng()); break;                        // dense
        case 1: v = rng() % 10 == 0 ? static_cast<int16_t>(rng()) : 0; break;  // sparse
        case 2: v = i == b % 64 ? 1 : 0; break;                                // one impulse
        case 3:
          v = static_cast<int16_t>(i % 2 ? -32768 : 256);
          break;  // values that pack to 0 bytes if truncated
        default: v = 0; break;
      }
    }
  }
  for (const Level& level : Levels()) {
    SCOPED_TRACE(level.name);
    const LevelMaskKernels k = SelectKernels(level.flags).level_mask;
    std::vector<uint64_t> masks(kBlocks + 1, 0xDEADBEEFull);
    k.nonzero_masks(levels.data(), kBlocks, masks.data());
    for (int b = 0; b < kBlocks; ++b) {
      uint64_t expected = 0;
      for (int i = 0; i < 64; ++i)
        expected |= uint64_t{levels[static_cast<size_t>(64 * b + i)] != 0} << i;
      ASSERT_EQ(masks[static_cast<size_t>(b)], expected) << "block " << b;
    }
    EXPECT_EQ(masks[kBlocks], 0xDEADBEEFull) << "wrote past the last mask";
  }
}

// ---------------------------------------------------------------------------
// The row decoder's combined tables

struct Coded {
  std::vector<std::vector<uint8_t>> rows;
};

int KeepRow(uint8_t* out, int32_t offset, int32_t size, void* user, bool, const int32_t*, int32_t) {
  static_cast<Coded*>(user)->rows.emplace_back(out + offset, out + offset + size);
  return 0;
}

Coded EncodeTestRows(int32_t width, int32_t height, bool ten_bit) {
  const int b = ten_bit ? 2 : 1;
  std::vector<uint8_t> planes[3];
  int32_t strides[3];
  std::mt19937 rng(kSeed + 3);
  for (int p = 0; p < 3; ++p) {
    const int32_t w = p == 0 ? width : width / 2;
    strides[p] = w * b;
    planes[p].resize(static_cast<size_t>(strides[p]) * height);
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        // Gradients, edges and noise: long and short codes, runs, escapes.
        int v =
            (x * 3 + y * 2) % 700 + ((x / 24 + y / 16) % 2) * 200 + static_cast<int>(rng() % 64);
        v = std::min(v, 1023);
        uint8_t* s = planes[p].data() + static_cast<size_t>(y) * strides[p] + x * b;
        if (ten_bit) {
          s[0] = static_cast<uint8_t>(v & 0xFF);
          s[1] = static_cast<uint8_t>(v >> 8);
        } else {
          s[0] = static_cast<uint8_t>(v >> 2);
        }
      }
    }
  }
  const LowlatencyConfig config{width, height, false, ten_bit, 2, width * height, 0};
  std::unique_ptr<KexLowlatencyEncoder> enc(CreateDNXHDEncoder());
  Coded coded;
  enc->SetOutputCallback(&KeepRow, &coded);
  EXPECT_EQ(enc->Init(&config), 1);
  const LowlatencyPicture picture = qo_test::CodecPicture(planes, strides, width, height, ten_bit);
  std::vector<uint8_t> out(8 << 20);
  EXPECT_GT(enc->EncodeFrame(&picture, out.data(), static_cast<int32_t>(out.size())), 8);
  return coded;
}

struct RowResult {
  int32_t consumed;
  std::vector<uint8_t> picture;
};

RowResult DecodeRow(DNXHDDecoder& dec, const std::vector<uint8_t>& row) {
  const int32_t b = dec.ten_bit ? 2 : 1;
  const int32_t luma = dec.width * b, chroma = dec.ten_bit ? dec.width : dec.width / 2;
  std::vector<uint8_t> picture(static_cast<size_t>(luma + 2 * chroma) * 16, 0xA5);
  BitReader reader(row.data(), static_cast<int32_t>(row.size()));
  const int32_t consumed =
      dec.DecodeSliceRow(0, reader, picture.data(), picture.data() + luma * 16,
                         picture.data() + (luma + chroma) * 16, luma, chroma, chroma);
  return {consumed, picture};
}

TEST(FusedKernels, CombinedCodeTablesDecodeAsTheTwoLevelTables) {
  for (const bool ten_bit : {false, true}) {
    SCOPED_TRACE(ten_bit ? "10-bit" : "8-bit");
    const Coded coded = EncodeTestRows(1920, 64, ten_bit);
    ASSERT_EQ(coded.rows.size(), 4u);
    const LowlatencyConfig config{1920, 64, false, ten_bit, 2, 0, 0};
    auto fast = std::make_unique<DNXHDDecoder>();
    auto plain = std::make_unique<DNXHDDecoder>();
    ASSERT_EQ(fast->Init(&config), 1);
    ASSERT_EQ(plain->Init(&config), 1);
    ASSERT_FALSE(fast->ac_combo.empty());
    plain->ac_combo.clear();  // every block on the bounded two-level path
    std::mt19937 rng(kSeed + 4);
    for (size_t i = 0; i < coded.rows.size(); ++i) {
      std::vector<uint8_t> row = coded.rows[i];
      for (int damage = 0; damage < 12; ++damage) {
        // Intact first, then ever more flipped bits, then truncated.
        if (damage > 0 && damage < 9) {
          for (int f = 0; f < damage * 3; ++f)
            row[rng() % row.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        if (damage >= 9) row.resize(row.size() / 2);
        testing::internal::CaptureStdout();  // the damaged rows' diagnostics
        const RowResult a = DecodeRow(*fast, row);
        const RowResult b = DecodeRow(*plain, row);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(a.consumed, b.consumed) << "row " << i << ", damage " << damage;
        ASSERT_EQ(a.picture, b.picture) << "row " << i << ", damage " << damage;
        if (damage == 0) {
          ASSERT_EQ(a.consumed, static_cast<int32_t>(row.size()));
        }
      }
    }
  }
}

}  // namespace
