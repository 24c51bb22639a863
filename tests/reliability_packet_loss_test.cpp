// A stream of frames through the decoder exports with packets dropped,
// duplicated, reordered (also across frames) and truncated at random.
//
// The decoder adapter can tell a lost, repeated or misplaced packet by its
// frame identifier and row index, but not a truncated one: a truncated row
// has arrived, in its place, and is decoded from what it holds. So:
//  - every frame whose packets arrive whole and in order (repeats allowed)
//    is delivered; a gap, or a foreign packet inside a frame's run (which
//    resets the frame), keeps it from being delivered unless its rows then
//    arrive again from row 0; the set delivered is exactly what the
//    adapter's rules give, and decoding resumes with the next frame;
//  - a delivered frame equals the clean run's decoding in every row that no
//    truncated packet carried, and exactly when none did; what a truncated
//    row decodes to is only required to stay within its own lines;
//  - every call returns Ok and nothing crashes.
// Each case prints its seed; --gtest_random_seed=N replays another set.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reliability_host.h"

namespace {

using namespace qo_reliability;

constexpr int kFrames = 10;
constexpr uint64_t kFirstFrameId = 100;

// One packet as it travels: which frame and row it is, and what it holds.
struct Sent {
  int frame;
  int row;
  bool truncated;
  Packet packet;
};

class PacketLossTest : public ::testing::TestWithParam<Geometry> {
 protected:
  void SetUp() override {
    const Geometry& g = GetParam();
    format_ = g.ten_bit ? QO_FOURCC_P10L : QO_FOURCC_422P;
    Encoder encoder;
    ASSERT_EQ(encoder.Init(Param(g.width, g.height, format_, g.interlaced, g.kbps)),
              OruVideoResult::Ok);
    frames_.resize(kFrames);
    for (int f = 0; f < kFrames; ++f) {
      qo_test::TestPicture picture =
          qo_test::MakePicture(qo_test::PictureKind::Detailed, g.width, g.height, g.ten_bit, f);
      ASSERT_EQ(encoder.Encode(picture.Frame(kFirstFrameId + f), &qo_reliability::StorePacket,
                               &frames_[f]),
                OruVideoResult::Ok);
    }
    rows_ = static_cast<int>(frames_[0].size());
    // The clean run.
    Decoder decoder;
    ASSERT_EQ(decoder.Init(Param(g.width, g.height, format_, g.interlaced)), OruVideoResult::Ok);
    Received clean{g.width, g.height, g.ten_bit, {}};
    for (const auto& frame : frames_)
      for (const Packet& p : frame)
        ASSERT_EQ(decoder.Decode(p.Record(), &qo_reliability::StorePicture, &clean),
                  OruVideoResult::Ok);
    ASSERT_EQ(clean.pictures.size(), static_cast<size_t>(kFrames));
    clean_ = std::move(clean.pictures);
  }

  // The stream as it arrives after damage chosen by `rng`.
  std::vector<Sent> Damage(std::mt19937_64& rng, double rate) const {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::vector<Sent> stream;
    for (int f = 0; f < kFrames; ++f) {
      for (int r = 0; r < rows_; ++r) {
        const Packet& packet = frames_[f][r];
        if (chance(rng) < rate) continue;  // lost
        Sent sent{f, r, false, packet};
        if (chance(rng) < rate && packet.payload.size() > 1) {
          std::uniform_int_distribution<size_t> length(1, packet.payload.size() - 1);
          sent.packet.payload.resize(length(rng));
          sent.truncated = true;
        }
        stream.push_back(sent);
        if (chance(rng) < rate) stream.push_back(Sent{f, r, false, packet});  // repeated
      }
    }
    // Late packets: some move up to three places back, across frames too.
    for (size_t i = 0; i + 1 < stream.size(); ++i) {
      if (chance(rng) >= rate) continue;
      const size_t to = std::min(stream.size() - 1, i + 1 + static_cast<size_t>(rng() % 3));
      const Sent moved = stream[i];
      stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(i));
      stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(to), moved);
    }
    return stream;
  }

  // The frames the decoder must deliver, by the adapter's rules: a packet
  // whose identifier differs from that of the last accepted packet resets
  // the frame (accepted or not); a packet is accepted when it carries the
  // row expected next; the frame is delivered when its last row is accepted.
  std::set<int> Deliverable(const std::vector<Sent>& stream) const {
    std::set<int> result;
    int accepted_frame = -1;
    int expected = 0;
    for (const Sent& sent : stream) {
      if (sent.frame != accepted_frame) expected = 0;
      if (sent.row != expected) continue;
      accepted_frame = sent.frame;
      if (++expected == rows_) result.insert(sent.frame);
    }
    return result;
  }

  // Frames whose packets arrived whole and in order, one run with nothing
  // foreign inside: rows 0 to S-1, repeats of rows already seen allowed.
  std::set<int> Intact(const std::vector<Sent>& stream) const {
    std::set<int> result;
    size_t i = 0;
    while (i < stream.size()) {
      const int f = stream[i].frame;
      int expected = 0;
      bool whole = true;
      for (; i < stream.size() && stream[i].frame == f; ++i) {
        whole = whole && !stream[i].truncated;
        if (stream[i].row == expected) {
          ++expected;
        } else if (stream[i].row > expected) {
          whole = false;
        }
      }
      if (whole && expected == rows_) result.insert(f);
    }
    return result;
  }

  // Line ranges (in the packed picture) of coded row `row` of the frame.
  std::vector<int> LinesOfRow(int row) const {
    const Geometry& g = GetParam();
    const int per_field = g.interlaced ? rows_ / 2 : rows_;
    const int field = g.interlaced && row >= per_field ? 1 : 0;
    const int r = row % per_field;
    std::vector<int> lines;
    for (int j = 0; j < 16; ++j) {
      const int line = g.interlaced ? 2 * (16 * r + j) + field : 16 * r + j;
      if (line < g.height) lines.push_back(line);
    }
    return lines;
  }

  // Rows of `picture` that differ from the clean decoding of frame f.
  std::set<int> DifferingRows(const Picture& picture, int f) const {
    const Geometry& g = GetParam();
    const int b = g.ten_bit ? 2 : 1;
    const int widths[3] = {g.width * b, g.width / 2 * b, g.width / 2 * b};
    std::set<int> rows;
    for (int r = 0; r < rows_; ++r) {
      for (const int line : LinesOfRow(r)) {
        for (int p = 0; p < 3; ++p) {
          const size_t at = static_cast<size_t>(line) * widths[p];
          if (std::memcmp(picture.planes[p].data() + at, clean_[f].planes[p].data() + at,
                          static_cast<size_t>(widths[p])) != 0)
            rows.insert(r);
        }
      }
    }
    return rows;
  }

  uint32_t format_ = 0;
  int rows_ = 0;
  std::vector<std::vector<Packet>> frames_;
  std::vector<Picture> clean_;
};

TEST_P(PacketLossTest, OnlyWholeFramesAreDeliveredAndDecodingResumes) {
  const Geometry& g = GetParam();
  const uint32_t flag_seed = static_cast<uint32_t>(GTEST_FLAG_GET(random_seed));
  const uint64_t base = flag_seed != 0 ? flag_seed : 20240611;
  std::printf("packet loss: base seed %llu (--gtest_random_seed=N for another)\n",
              static_cast<unsigned long long>(base));
  int delivered_total = 0;
  int broken_total = 0;
  for (uint64_t s = 0; s < 16; ++s) {
    const uint64_t seed = base * 1000 + s;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const double rate = s % 2 == 0 ? 0.03 : 0.12;
    const std::vector<Sent> stream = Damage(rng, rate);

    Decoder decoder;
    ASSERT_EQ(decoder.Init(Param(g.width, g.height, format_, g.interlaced)), OruVideoResult::Ok);
    Received received{g.width, g.height, g.ten_bit, {}};
    std::vector<int> delivered_by;  // the stream index whose call delivered each picture
    for (size_t i = 0; i < stream.size(); ++i) {
      _OruVideoEncodedPacket record = stream[i].packet.Record();
      const size_t before = received.pictures.size();
      ASSERT_EQ(decoder.Decode(record, &qo_reliability::StorePicture, &received),
                OruVideoResult::Ok)
          << "packet " << i;
      ASSERT_LE(received.pictures.size(), before + 1);
      if (received.pictures.size() > before) delivered_by.push_back(static_cast<int>(i));
    }

    std::set<int> delivered;
    for (size_t k = 0; k < received.pictures.size(); ++k) {
      const Picture& picture = received.pictures[k];
      const int f = static_cast<int>(picture.frame_id - kFirstFrameId);
      ASSERT_TRUE(f >= 0 && f < kFrames) << picture.frame_id;
      EXPECT_TRUE(delivered.insert(f).second) << "frame " << f << " delivered twice";
      const Sent& last = stream[static_cast<size_t>(delivered_by[k])];
      EXPECT_EQ(last.frame, f);
      EXPECT_EQ(last.row, rows_ - 1) << "frame " << f << " delivered before its last row";

      std::set<int> truncated;
      for (const Sent& sent : stream)
        if (sent.frame == f && sent.truncated) truncated.insert(sent.row);
      if (truncated.empty()) {
        EXPECT_TRUE(picture.SamePixels(clean_[f])) << "frame " << f;
      } else {
        for (const int r : DifferingRows(picture, f))
          EXPECT_EQ(truncated.count(r), 1u)
              << "frame " << f << " row " << r << " damaged by a truncated neighbour";
        ++broken_total;
      }
    }
    EXPECT_EQ(delivered, Deliverable(stream));
    for (const int f : Intact(stream))
      EXPECT_EQ(delivered.count(f), 1u) << "intact frame " << f << " lost";
    delivered_total += static_cast<int>(delivered.size());

    // Whatever came before, the next whole frame decodes exactly.
    Received after{g.width, g.height, g.ten_bit, {}};
    for (const Packet& p : frames_[3]) {
      _OruVideoEncodedPacket record = p.Record();
      record.info.frameId = 999;
      ASSERT_EQ(decoder.Decode(record, &qo_reliability::StorePicture, &after), OruVideoResult::Ok);
    }
    ASSERT_EQ(after.pictures.size(), 1u);
    EXPECT_TRUE(after.pictures[0].SamePixels(clean_[3]));
  }
  // The damage rates leave both whole and broken frames to check.
  EXPECT_GT(delivered_total, 16 * kFrames / 3);
  EXPECT_LT(delivered_total, 16 * kFrames);
  std::printf("packet loss %s: %d frames delivered, %d of them with truncated rows\n", g.name,
              delivered_total, broken_total);
}

// A packet at the expected index that cannot be that one row: no bytes (a
// null payload or not), a size past 32 bits or past int32, or a row count
// other than 1. Each counts as a lost row: its call fails, the rest of its
// frame is ignored (a good copy of the row sent next included), no frame
// with rows left from the one before is delivered, and decoding resumes
// with the next frame identifier.
TEST_P(PacketLossTest, RowsThatCannotBeDecodedCountAsLost) {
  const Geometry& g = GetParam();
  struct Case {
    const char* name;
    int row;  // -1: the last row
    std::function<void(_OruVideoEncodedPacket&)> damage;
  };
  const int last = rows_ - 1;
  const Case cases[] = {
      {"empty, null payload", 3, [](auto& p) { p.size = 0, p.data = nullptr; }},
      {"empty, payload kept", 3, [](auto& p) { p.size = 0; }},
      {"empty last row, null payload", -1, [](auto& p) { p.size = 0, p.data = nullptr; }},
      {"empty last row, payload kept", -1, [](auto& p) { p.size = 0; }},
      {"size 2^32", 0, [](auto& p) { p.size = uint64_t{1} << 32; }},
      {"size 2^32 + n", -1, [](auto& p) { p.size += uint64_t{1} << 32; }},
      {"size 2^31 + n", 2, [](auto& p) { p.size += uint64_t{1} << 31; }},
      {"row count skipping to the last two rows", 0,
       [last](auto& p) { p.sliceCount = static_cast<uint16_t>(last - 1); }},
      {"row count 0", 2, [](auto& p) { p.sliceCount = 0; }},
      {"row count 2 on the last row", -1, [](auto& p) { p.sliceCount = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int damaged_row = c.row < 0 ? last : c.row;
    Decoder decoder;
    ASSERT_EQ(decoder.Init(Param(g.width, g.height, format_, g.interlaced)), OruVideoResult::Ok);
    Received received{g.width, g.height, g.ten_bit, {}};
    for (int f = 0; f < 4; ++f) {
      for (int r = 0; r < rows_; ++r) {
        const _OruVideoEncodedPacket good = frames_[f][r].Record();
        if (f != 1 || r != damaged_row) {
          ASSERT_EQ(decoder.Decode(good, &qo_reliability::StorePicture, &received),
                    OruVideoResult::Ok)
              << f << "/" << r;
          continue;
        }
        _OruVideoEncodedPacket bad = good;
        c.damage(bad);
        EXPECT_EQ(decoder.Decode(bad, &qo_reliability::StorePicture, &received),
                  OruVideoResult::DecodeFailed);
        ASSERT_EQ(decoder.Decode(good, &qo_reliability::StorePicture, &received),
                  OruVideoResult::Ok);  // a good copy, late: ignored
      }
    }
    ASSERT_EQ(received.pictures.size(), 3u);
    const int delivered[] = {0, 2, 3};
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(received.pictures[k].frame_id, kFirstFrameId + static_cast<uint64_t>(delivered[k]));
      EXPECT_TRUE(received.pictures[k].SamePixels(clean_[static_cast<size_t>(delivered[k])]))
          << "frame " << delivered[k];
    }
  }
}

// An init replaces the decoder's codec: the rows of a frame received before
// it are gone, so the rest of that frame is ignored like a lost row (the new
// codec must not deliver it from its later rows alone); decoding resumes at
// the next frame identifier. A failed init before the good one changes
// nothing of that.
TEST_P(PacketLossTest, InitInsideAFrameDropsThatFrame) {
  const Geometry& g = GetParam();
  const int last = rows_ - 1;
  for (const int cut : {1, last}) {
    for (const bool failed_init_first : {false, true}) {
      SCOPED_TRACE(testing::Message() << "init before row " << cut
                                      << (failed_init_first ? ", after a failed init" : ""));
      Decoder decoder;
      const _OruVideoCodecParam param = Param(g.width, g.height, format_, g.interlaced);
      ASSERT_EQ(decoder.Init(param), OruVideoResult::Ok);
      Received received{g.width, g.height, g.ten_bit, {}};
      for (int f = 0; f < 3; ++f) {
        for (int r = 0; r < rows_; ++r) {
          if (f == 1 && r == cut) {
            if (failed_init_first) {
              ASSERT_EQ(decoder.Init(Param(1000, 1000, format_, true)), OruVideoResult::InitFailed);
            }
            ASSERT_EQ(decoder.Init(param), OruVideoResult::Ok);
          }
          ASSERT_EQ(
              decoder.Decode(frames_[f][r].Record(), &qo_reliability::StorePicture, &received),
              OruVideoResult::Ok)
              << f << "/" << r;
        }
      }
      ASSERT_EQ(received.pictures.size(), 2u);
      EXPECT_EQ(received.pictures[0].frame_id, kFirstFrameId);
      EXPECT_TRUE(received.pictures[0].SamePixels(clean_[0]));
      EXPECT_EQ(received.pictures[1].frame_id, kFirstFrameId + 2);
      EXPECT_TRUE(received.pictures[1].SamePixels(clean_[2]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, PacketLossTest,
                         ::testing::Values(Geometry{"p640x160_8", 640, 160, false, false, 12000},
                                           Geometry{"i1920x128_10", 1920, 128, true, true, 40000}),
                         [](const ::testing::TestParamInfo<Geometry>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
