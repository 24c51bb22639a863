/*
 * Generates reproducible planar 4:2:2 test pictures, lends them out as frame records, copies
 * frames back in and measures the PSNR between two pictures. MakePicture sizes the planes, then
 * evaluates a Content object per plane, adds hashed noise for detailed pictures, clamps and scales
 * to studio range and stores through SetSample. Everything is a function of position, plane and
 * frame number, so equal arguments give equal pictures. CopyFrame takes samples back into a
 * picture of its own, which ComparePictures can set against the reference if size and depth agree.
 */
#include "test_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qo_test {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kStridePadding = 64;  // bytes beyond each row

// Integer hash of a position: reproducible noise without a generator state.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t salt) {
  // Without the offset on y, position (0, 0) with salt 0 would start at 0, and the shifts and
  // multiplications below would leave it there.
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ salt * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// Signed noise in [-1, 1).
double Noise(int x, int y, uint32_t salt) {
  // The shift leaves 24 bits, 0 to 16777215; dividing by 2^23 gives 0 to just under 2, so a hash
  // of 0 becomes -1.
  return (Hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y), salt) >> 8) / 8388608.0 - 1.0;
}

// Content in [0, 1] of plane p at luma column x, row y. The waves are
// separable, so their factors are tabulated per column and per row.
class Content {
 public:
  Content(PictureKind kind, int p, int w, int h, int frame) : kind_(kind), p_(p), w_(w), h_(h) {
    // Waves and checkerboard add the shift to x and so drift left with rising frame numbers; the
    // disc and the bar add it to their position and move right.
    shift_ = frame * 2.0;  // pixels per frame
    const int columns = p == 0 ? w : w / 2;
    const double x_scale = p == 0 ? 1.0 : 2.0;
    wave_x_.resize(static_cast<size_t>(columns));
    texture_x_.resize(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      const double x = i * x_scale;
      if (p == 0) {
        wave_x_[i] = std::sin(2 * kPi * ((x + shift_) / 190.0));
        texture_x_[i] = std::sin(2 * kPi * (x + shift_) / 3.1);
      } else {
        // The phase counts whole cycles, so 1.7 sets the second chroma plane 0.7 of a cycle apart
        // from the first.
        const double phase = p == 1 ? 0.0 : 1.7;
        wave_x_[i] = std::sin(2 * kPi * (x / w + phase) + 0.02 * frame);
      }
    }
    wave_y_.resize(static_cast<size_t>(h));
    texture_y_.resize(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
      wave_y_[y] = p == 0 ? std::cos(2 * kPi * (y / 150.0)) : std::cos(2 * kPi * (static_cast<double>(y) / h));
      texture_y_[y] = std::sin(2 * kPi * y / 4.3);
    }
  }

  double operator()(int column, int y) const {
    const double x = p_ == 0 ? column : 2.0 * column;
    const double u = x / w_;
    const double v = static_cast<double>(y) / h_;
    if (p_ == 0) {
      // Stays between 0.07 and 0.98 before the detailed features are added.
      double value = 0.15 + 0.55 * u + 0.2 * v + 0.08 * wave_x_[column] * wave_y_[y];
      if (kind_ == PictureKind::Detailed) {
        // A bright disc and a dark bar with hard edges.
        const double dx = x - (0.3 * w_ + shift_), dy = y - 0.4 * h_;
        if (dx * dx + dy * dy < (0.12 * h_) * (0.12 * h_)) value += 0.25;
        if (x > 0.62 * w_ + shift_ && x < 0.7 * w_ + shift_) value -= 0.3;
        // Fine texture: a fast grating in the lower half.
        if (v > 0.55) value += 0.06 * texture_x_[column] * texture_y_[y];
      }
      return value;
    }
    double value = 0.5 + 0.25 * wave_x_[column] * wave_y_[y];
    // Squares are 96 luma columns (48 chroma samples) wide and 64 rows high.
    if (kind_ == PictureKind::Detailed && ((static_cast<int>(x + shift_) / 96 + y / 64) % 2)) {
      value += p_ == 1 ? 0.12 : -0.12;  // a chroma checkerboard
    }
    return value;
  }

 private:
  PictureKind kind_;
  int p_;
  int w_;
  int h_;
  double shift_;
  // Indexed by the plane's own column and row, so the x tables of a chroma plane have w / 2
  // elements; the texture is read for luma only.
  std::vector<double> wave_x_, texture_x_, wave_y_, texture_y_;
};

}  // namespace

TestPicture::TestPicture(int width, int height, bool ten_bit)
    : width_(width), height_(height), ten_bit_(ten_bit) {
  // Chroma has half the columns but all the rows, so only the width must be even.
  if (width <= 0 || height <= 0 || width % 2 != 0) throw std::invalid_argument("picture size");
  const int bytes_per_sample = ten_bit ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    TestPlane& plane = planes_[p];
    plane.width = p == 0 ? width : width / 2;
    plane.height = height;
    // In bytes, not samples: a 1920-wide 10-bit picture has 3904 for luma and 1984 for chroma.
    plane.stride = plane.width * bytes_per_sample + kStridePadding;
    plane.bytes.assign(static_cast<size_t>(plane.stride) * height, 0);
  }
}

// x counts samples of plane p, so chroma stops at half the width; nothing is range-checked here.
// Words are put together low byte first, whatever the machine's byte order.
int TestPicture::Sample(int p, int x, int y) const {
  const TestPlane& plane = planes_[p];
  const uint8_t* row = plane.bytes.data() + static_cast<size_t>(y) * plane.stride;
  if (!ten_bit_) return row[x];
  return row[2 * x] | (row[2 * x + 1] << 8);
}

// Does not clamp: in an 8-bit picture 300 would be stored as 44, so callers limit the value first.
void TestPicture::SetSample(int p, int x, int y, int value) {
  TestPlane& plane = planes_[p];
  uint8_t* row = plane.bytes.data() + static_cast<size_t>(y) * plane.stride;
  if (!ten_bit_) {
    row[x] = static_cast<uint8_t>(value);
  } else {
    row[2 * x] = static_cast<uint8_t>(value & 0xFF);
    row[2 * x + 1] = static_cast<uint8_t>(value >> 8);
  }
}

// The planes are lent, not copied: the frame is valid only while this picture lives and its byte
// vectors are not reallocated.
_OruVideoImageFrame TestPicture::Frame(uint64_t frame_id) {
  _OruVideoImageFrame frame;
  std::memset(&frame, 0, sizeof frame);
  frame.info.width = static_cast<uint32_t>(width_);
  frame.info.height = static_cast<uint32_t>(height_);
  frame.info.frameId = frame_id;
  for (int p = 0; p < 3; ++p) {
    frame.plane[p] = planes_[p].bytes.data();
    frame.stride[p] = planes_[p].stride;
  }
  frame.pixelFormat = PixelFormat();
  return frame;
}

TestPicture MakePicture(PictureKind kind, int width, int height, bool ten_bit, int frame) {
  TestPicture picture(width, height, ten_bit);
  // Studio range: 16..235 (8-bit), 64..940 (10-bit).
  const double low = ten_bit ? 64 : 16;
  const double span = ten_bit ? 876 : 219;
  const double noise_amplitude = kind == PictureKind::Detailed ? 0.02 : 0.0;
  for (int p = 0; p < 3; ++p) {
    const TestPlane& plane = picture.Plane(p);
    const Content content(kind, p, width, height, frame);
    for (int y = 0; y < plane.height; ++y) {
      for (int x = 0; x < plane.width; ++x) {
        double value = content(x, y);
        // The salt varies the noise by plane and frame. Its amplitude of 0.02 is about 4 steps in
        // 8 bits and 17 in 10 bits.
        if (noise_amplitude > 0) value += noise_amplitude * Noise(x, y, static_cast<uint32_t>(p * 7 + frame));
        value = std::clamp(value, 0.0, 1.0);
        // Full scale gives 16 + 219 + 0.5 = 235.5, cut to 235, so rounding cannot leave the range.
        picture.SetSample(p, x, y, static_cast<int>(low + span * value + 0.5));  // positive: rounds
      }
    }
  }
  return picture;
}

// Size and depth come from the caller and are not checked against the frame, whose planes must
// hold at least that much.
TestPicture CopyFrame(const _OruVideoImageFrame& frame, int width, int height, bool ten_bit) {
  TestPicture picture(width, height, ten_bit);
  const int bytes_per_sample = ten_bit ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    TestPlane& plane = picture.Plane(p);
    const size_t row_bytes = static_cast<size_t>(plane.width) * bytes_per_sample;
    for (int y = 0; y < height; ++y) {
      // Row by row, because the source stride may differ from this picture's; the padding stays
      // zero.
      std::memcpy(plane.bytes.data() + static_cast<size_t>(y) * plane.stride,
                  frame.plane[p] + static_cast<ptrdiff_t>(y) * frame.stride[p], row_bytes);
    }
  }
  return picture;
}

Psnr ComparePictures(const TestPicture& reference, const TestPicture& decoded) {
  if (reference.Width() != decoded.Width() || reference.Height() != decoded.Height() ||
      reference.TenBit() != decoded.TenBit()) {
    throw std::invalid_argument("pictures differ in geometry");
  }
  double result[3];
  const double peak = reference.MaxValue();
  for (int p = 0; p < 3; ++p) {
    const TestPlane& plane = reference.Plane(p);
    double sum = 0;
    for (int y = 0; y < plane.height; ++y) {
      for (int x = 0; x < plane.width; ++x) {
        const double d = reference.Sample(p, x, y) - decoded.Sample(p, x, y);
        sum += d * d;
      }
    }
    const double mse = sum / (static_cast<double>(plane.width) * plane.height);
    // Identical planes would divide by zero and get 100 instead. With a peak of 255, a mean
    // squared error of 1 gives about 48.1 dB.
    result[p] = mse == 0 ? 100.0 : 10.0 * std::log10(peak * peak / mse);
  }
  return Psnr{result[0], result[1], result[2]};
}

}  // namespace qo_test
