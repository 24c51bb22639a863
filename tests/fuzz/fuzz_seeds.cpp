// Seed inputs: rows the encoder codes from a synthetic picture, packet
// sequences of whole and broken frames, encoder parameter records, and the
// code tables of the profiles in use.

#include "fuzz_seeds.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "QoCodecPlugin.h"
#include "cid_profiles.h"
#include "fuzz_common.h"
#include "kex_lowlatency.h"
#include "vlc.h"

namespace qo_fuzz {
namespace {

// Builds seeds whose bytes follow the order in which the harnesses take them. Rows come from a
// real encode: SyntheticPlane fills three planes, EncodeRows runs the encoder over them, and
// CollectRow copies each row out as it is delivered. RowDecoderSeeds and DecoderExportsSeeds put
// those rows behind the headers their harnesses expect, while the encoder and table seeds are made
// without coding a picture. With small_only set, the picture-based lists leave out cases above a
// size limit or not marked small.
bool IsSmall(const Geometry& g) { return int64_t{g.width} * g.height <= 1280 * 720; }

// Gradients, an edge and hashed noise: rows with every kind of block.
std::vector<uint8_t> SyntheticPlane(int32_t width, int32_t height, bool ten_bit, int32_t seed) {
  const int32_t b = ten_bit ? 2 : 1;
  const int32_t max = ten_bit ? 1023 : 255;
  std::vector<uint8_t> plane(static_cast<size_t>(width) * b * height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Unsigned products wrap without undefined behaviour, so the noise is the same on every run.
      uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                   static_cast<uint32_t>(seed) * 83492791u;
      h ^= h >> 13;
      // The ramp wraps at the sample range: in 10 bits, x = 400, y = 0, seed = 0 gives 1200 % 1024
      // = 176.
      int32_t v = (x * 3 + y * 2 + seed * 40) % (max + 1);
      if (x > width / 2) v = max - v;
      // The second modulo keeps noisy samples in range, so 10-bit words never pass 1023.
      if (y > height / 2) v = (v + static_cast<int32_t>(h % 64)) % (max + 1);
      const size_t at = (static_cast<size_t>(y) * width + x) * b;
      // Low byte first: 1023 is stored as 0xFF 0x03.
      plane[at] = static_cast<uint8_t>(v);
      if (ten_bit) plane[at + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  return plane;
}

// Output callback of EncodeRows. The row is copied because the buffer behind out is freed when
// EncodeRows returns. Callers use the position in the list as the row index, so rows must arrive
// in order.
int CollectRow(uint8_t* out, int32_t offset, int32_t size, void* user, bool /*last_slice*/,
               const int32_t* /*field_bytes*/, int32_t /*field_count*/) {
  auto& rows = *static_cast<std::vector<std::vector<uint8_t>>*>(user);
  rows.emplace_back(out + offset, out + offset + size);
  return 1;
}

// The coded rows of one synthetic frame, at about `bytes_per_mb` bytes per
// macroblock; empty when the encoder does not take the geometry.
std::vector<std::vector<uint8_t>> EncodeRows(const Geometry& g, int32_t bytes_per_mb) {
  std::vector<std::vector<uint8_t>> rows;
  std::unique_ptr<KexLowlatencyEncoder> encoder(CreateDNXHDEncoder());
  if (!encoder) return rows;
  // Both factors are at least 1, so a tiny picture still gets a byte target above zero. A width of
  // 1280 is 80 macroblocks; with 45 rows at 40 bytes the target is 144000.
  const int32_t macroblocks = std::max(g.width / 16, 1) * std::max(RowsPerFrame(g), 1);
  const LowlatencyConfig config{
      g.width, g.height, g.interlaced, g.ten_bit, 2, macroblocks * bytes_per_mb, 0};
  encoder->SetOutputCallback(&CollectRow, &rows);
  if (encoder->Init(&config) != 1) return rows;
  std::vector<uint8_t> planes[3] = {SyntheticPlane(g.width, g.height, g.ten_bit, 0),
                                    SyntheticPlane(g.width / 2, g.height, g.ten_bit, 1),
                                    SyntheticPlane(g.width / 2, g.height, g.ten_bit, 2)};
  const int32_t b = g.ten_bit ? 2 : 1;
  const LowlatencyPicture picture{planes[0].data(), planes[1].data(),  planes[2].data(),
                                  g.width * b,      (g.width / 2) * b, (g.width / 2) * b,
                                  g.width,          g.height,          g.ten_bit ? 1 : 0};
  std::vector<uint8_t> out(8388608);
  // Rows delivered before a failure are dropped, so callers get a whole frame or nothing.
  if (encoder->EncodeFrame(&picture, out.data(), static_cast<int32_t>(out.size())) < 0)
    rows.clear();
  return rows;
}

std::string Name(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + (g.interlaced ? "i" : "p") +
         (g.ten_bit ? "10" : "8");
}

// Writes one packet record in the order the decoder harness reads it. The row count is 1, the only
// count with which that harness keeps track of refused rows. The length field has 16 bits, so rows
// must pass FitsPacket first.
void PutPacket(SeedWriter& w, uint8_t op, uint8_t frame_id, uint16_t row,
               const std::vector<uint8_t>& payload) {
  w.Put<uint8_t>(op).Put<uint8_t>(frame_id).Put<uint16_t>(row).Put<uint16_t>(1);
  w.Put<uint8_t>(kSizeExact).Put<uint16_t>(static_cast<uint16_t>(payload.size())).PutBytes(payload);
}

// The empty check is needed because all_of is true for an empty list, which is what a failed
// encode returns.
bool FitsPacket(const std::vector<std::vector<uint8_t>>& rows) {
  return !rows.empty() && std::all_of(rows.begin(), rows.end(),
                                      [](const auto& row) { return row.size() <= 0xFFFF; });
}

}  // namespace

std::vector<Seed> RowDecoderSeeds(bool small_only) {
  std::vector<Seed> seeds;
  for (size_t i = 0; i < kGeometryCount; ++i) {
    const Geometry& g = kGeometries[i];
    if (small_only && !IsSmall(g)) continue;
    const auto rows = EncodeRows(g, 40);
    if (rows.empty()) continue;
    const auto count = static_cast<int32_t>(rows.size());
    // First, middle and last row: 45 rows give 0, 22 and 44. The last one also makes the decoder
    // end a frame.
    const int32_t picks[] = {0, count / 2, count - 1};
    for (const int32_t r : picks) {
      // Mode 0 hands the row over through DecodeSliceWithIdx; the other reads it directly into a
      // target picture and compares with the scalar kernels.
      for (const uint8_t mode :
           {uint8_t{0}, uint8_t{kRowDirect | kRowTarget | kRowCompareKernels}}) {
        SeedWriter w;
        w.Put<uint8_t>(static_cast<uint8_t>(i))
            .Put<uint8_t>(mode)
            .Put<uint16_t>(static_cast<uint16_t>(r));
        w.PutBytes(rows[static_cast<size_t>(r)]);
        seeds.push_back(
            {Name(g) + "-row" + std::to_string(r) + "-mode" + std::to_string(mode), w.Bytes()});
      }
    }
  }
  return seeds;
}

std::vector<Seed> DecoderExportsSeeds(bool small_only) {
  std::vector<Seed> seeds;
  for (size_t i = 0; i < kGeometryCount; ++i) {
    const Geometry& g = kGeometries[i];
    if (small_only && !IsSmall(g)) continue;
    // Fewer bytes per macroblock than for single rows, since a seed here may carry three frames.
    const auto rows = EncodeRows(g, 12);
    if (!FitsPacket(rows)) continue;
    size_t frame_bytes = 0;
    for (const auto& row : rows) frame_bytes += row.size();
    SeedWriter w;
    // The zero is the format selector: below 0x80 the harness keeps the pixel format that matches
    // the geometry.
    w.Put<uint8_t>(static_cast<uint8_t>(i)).Put<uint8_t>(0);
    // Whole frames only where they keep the seed short.
    if (frame_bytes <= 32768) {
      // A whole frame; a frame that loses a row and repeats one; an init; a
      // whole frame again.
      for (size_t r = 0; r < rows.size(); ++r)
        PutPacket(w, kOpFrameFlag, 1, static_cast<uint16_t>(r), rows[r]);
      // With 45 rows this leaves out row 22 and sends row 0 twice. A frame of one row keeps it, as
      // skipping it would leave no packet at all.
      for (size_t r = 0; r < rows.size(); ++r) {
        if (r == rows.size() / 2 && rows.size() > 1) continue;
        PutPacket(w, 0, 2, static_cast<uint16_t>(r), rows[r]);
        if (r == 0) PutPacket(w, 0, 2, 0, rows[0]);
      }
      // An init is this one byte; the harness reads the next operation right after it.
      w.Put<uint8_t>(kOpReinit);
      for (size_t r = 0; r < rows.size(); ++r)
        PutPacket(w, 0, 3, static_cast<uint16_t>(r), rows[r]);
    } else {
      // The first rows of a frame, then its last row out of order.
      for (size_t r = 0; r < 3 && r < rows.size(); ++r)
        PutPacket(w, 0, 1, static_cast<uint16_t>(r), rows[r]);
      PutPacket(w, 0, 1, static_cast<uint16_t>(rows.size() - 1), rows.back());
    }
    seeds.push_back({Name(g), w.Bytes()});
  }
  return seeds;
}

std::vector<Seed> EncoderExportsSeeds(bool small_only) {
  struct Case {
    uint8_t scan;
    uint32_t width, height, rate_num, rate_den, kbps;
    uint8_t format;  // index into kPixelFormats
    bool small;
  };
  // The harness skips pictures above 1920 * 128 = 245760 pixels, which 3840 x 64 just meets.
  // Heights 24 and 120 are not whole rows of 16 lines. In the last case the width becomes -1 as
  // int32, so the pixel product is negative, passes that limit and reaches an init that must
  // refuse it.
  static constexpr Case kCases[] = {
      // Bit rates at the rows per second of the usual formats.
      {0, 32, 24, 25, 1, 1000, 0, true},
      {0, 256, 64, 30, 1, 5000, 0, true},
      {0, 1280, 128, 60000, 1001, 16000, 0, true},
      {0, 1000, 64, 25, 1, 5000, 0, true},
      {0, 1920, 128, 30000, 1001, 17000, 1, false},
      {1, 1920, 128, 25, 1, 14000, 0, false},
      {1, 1920, 120, 25, 1, 20000, 1, false},
      {0, 3840, 64, 25, 1, 26000, 1, false},
      {0, 4294967295u, 2147483647u, 25, 1, 1000, 0, true},
  };
  std::vector<Seed> seeds;
  for (const Case& c : kCases) {
    if (small_only && !c.small) continue;
    SeedWriter w;
    w.Put<uint8_t>(c.scan).Put<uint32_t>(c.width).Put<uint32_t>(c.height);
    w.Put<uint32_t>(c.rate_num)
        .Put<uint32_t>(c.rate_den)
        .Put<uint32_t>(c.kbps)
        .Put<uint8_t>(c.format);
    // Flags: two frames, rows decoded back, plain kernels; frame format as at init.
    w.Put<uint8_t>(c.small ? 7 : 2).Put<uint8_t>(0);
    // Stride mode 1 adds the 40 bytes to the luma line; mode 0 keeps chroma lines tight. The value
    // is written for all three planes because the harness takes it whatever the mode.
    for (int p = 0; p < 3; ++p) w.Put<uint8_t>(p == 0 ? 1 : 0).Put<int32_t>(40);
    _OruVideoFrameInfo info{};
    info.width = c.width;
    // The harness works out the expected totalSlices from this height, so it must agree with the
    // height given at init.
    info.height = c.height;
    info.frameId = 9;
    // Packets must carry the frame's info unchanged apart from packetFlag, so a nonzero reserved
    // byte shows whether it is copied too.
    info.reserved3[5] = 0x3C;
    w.Put(info);
    std::vector<uint8_t> content(509);
    // Only the low byte is kept: k = 20 gives 400 + 2 = 402, stored as 146. The harness repeats
    // these 509 bytes to fill each plane.
    for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<uint8_t>(k * k + k / 7);
    w.PutBytes(content);
    seeds.push_back({std::to_string(c.width) + "x" + std::to_string(c.height) +
                         (c.scan == 1 ? "i" : "p") + "-f" + std::to_string(c.format),
                     w.Bytes()});
  }
  return seeds;
}

std::vector<Seed> VlcBuilderSeeds() {
  std::vector<Seed> seeds;
  // Codes are read as 16-bit words when code_size is 2 and as bytes otherwise, so code_size must
  // match the array passed in. Each is widened to 32 bits in the seed.
  const auto add = [&](const std::string& name, int8_t root, int32_t flags, int32_t count,
                       const uint8_t* lengths, const void* codes, int32_t code_size,
                       uint16_t capacity) {
    SeedWriter w;
    // sizes: lengths 1 byte; codes 1 or 2 bytes; no symbols array.
    const uint8_t sizes = code_size == 2 ? 0x04 : 0x00;
    w.Put<int8_t>(root).Put<int32_t>(flags).Put<int16_t>(static_cast<int16_t>(count));
    w.Put<uint8_t>(sizes).Put<uint8_t>(0);
    // Only a fixed table has these three extra bytes; writing them for other flags would shift
    // every entry after them.
    if ((flags & FixedTable) != 0) w.Put<uint16_t>(capacity).Put<uint8_t>(0);
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t value = code_size == 2 ? static_cast<const uint16_t*>(codes)[i]
                                            : static_cast<const uint8_t*>(codes)[i];
      w.Put<uint8_t>(lengths[i]).Put<uint32_t>(value);
    }
    seeds.push_back({name, w.Bytes()});
  };
  for (const int32_t id : {1235, 1237, 1241, 1242, 1273}) {
    const CidProfile* p = FindCidProfile(id);
    if (p == nullptr) continue;
    const std::string cid = std::to_string(id);
    add("ac" + cid, 9, 0, 257, p->ac_lengths, p->ac_codes, 2, 0);
    add("run" + cid, 9, 0, 62, p->run_lengths, p->run_codes, 2, 0);
    // DC codes are single bytes, with 14 entries for 10-bit profiles and 12 for the others.
    add("dc" + cid, 7, 0, p->sample_bits == 10 ? 14 : 12, p->dc_lengths, p->dc_codes, 1, 0);
    if (id == 1237) {
      // The same codes least significant bit first, and into a preset table
      // of exactly the size they need.
      add("ac" + cid + "-lsb", 9, LsbFirst, 257, p->ac_lengths, p->ac_codes, 2, 0);
      Vlc vlc;
      // A normal build comes first just to learn how many entries the table uses; that number
      // becomes the fixed capacity. The table is released only after used has been read.
      if (MakeVlcTable(&vlc, 9, 257, p->ac_lengths, 1, 1, p->ac_codes, 2, 2, nullptr, 0, 0, 0) ==
          0) {
        add("ac" + cid + "-fixed", 9, FixedTable, 257, p->ac_lengths, p->ac_codes, 2,
            static_cast<uint16_t>(vlc.used));
        ReleaseVlcTable(&vlc);
      }
    }
  }
  return seeds;
}

}  // namespace qo_fuzz
