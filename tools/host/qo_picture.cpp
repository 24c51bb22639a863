/*
 * Draws reproducible 4:2:2 test pictures from formulas and an integer hash, and also loads raw
 * frames, fills host frame records and measures PSNR. Paint picks a painter by kind; the painter
 * works out a value from the sample position and the frame number, scales it to the bit depth and
 * stores it through SetSample. No state is kept between calls, so frames can be drawn in any order
 * and repeated exactly. Random detail comes from Mix, whose salt argument separates one use from
 * another. Both comparison functions hand plane pointers and strides to ComparePlanes, so a
 * picture and a decoder's frame record are measured by the same loop.
 */
#include "qo_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace qo_host {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Integer hash of a lattice position: reproducible noise without a generator
// state. The landscape's lattice has no row seed.
constexpr uint32_t kRowSeed = 0x7F4A7C15u;
// Unsigned arithmetic wraps, so the result is the same on every platform. With a row seed of 0,
// position (0, 0) and salt 0 hash to 0; the default seed moves that fixed point far from the
// picture's origin. A change to a constant or shift here changes the pictures drawn from this
// hash, and with them the results recorded from those pictures.
uint32_t Mix(uint32_t x, uint32_t y, uint32_t salt, uint32_t row_seed = kRowSeed) {
  uint32_t h = x * 0x9E3779B1u ^ (y + row_seed) * 0x85EBCA77u ^ salt * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// The top 24 bits of a hash in [0, 1): exact in float and in double.
template <class T>
T Unit(uint32_t h) {
  // 0xFFFFFFFF becomes 16777215 / 16777216, still below 1. Converting the full 32 bits to float
  // would round that hash up to exactly 1.
  return static_cast<T>(h >> 8) / static_cast<T>(16777216);
}

// Smooth value noise in [0, 1) on a lattice of `cell` pixels.
template <class T>
T ValueNoise(T x, T y, T cell, uint32_t salt, uint32_t row_seed = kRowSeed) {
  const T fx = x / cell, fy = y / cell;
  const T flx = std::floor(fx), fly = std::floor(fy);
  // The cast goes through int32_t because converting a negative floating-point value straight to
  // unsigned is undefined. Floor keeps the fraction in [0, 1) left of the origin as well: x = -5
  // with cell 10 gives lattice column -1 and fraction 0.5, and ix + 1 wraps round to column 0.
  const auto ix = static_cast<uint32_t>(static_cast<int32_t>(flx));
  const auto iy = static_cast<uint32_t>(static_cast<int32_t>(fly));
  const T tx = fx - flx, ty = fy - fly;
  // The cubic weight has zero slope at 0 and 1, so neighbouring cells join without a visible
  // crease. A fraction of 0.25 becomes 0.0625 * 2.5 = 0.15625.
  const T sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const T a = Unit<T>(Mix(ix, iy, salt, row_seed)), b = Unit<T>(Mix(ix + 1, iy, salt, row_seed));
  const T c = Unit<T>(Mix(ix, iy + 1, salt, row_seed)),
          d = Unit<T>(Mix(ix + 1, iy + 1, salt, row_seed));
  // Blends along x on the upper and lower lattice rows, then between the two along y. The weights
  // lie in [0, 1], so the result stays between the four corner values.
  const T top = a + (b - a) * sx, bottom = c + (d - c) * sx;
  return top + (bottom - top) * sy;
}

// Studio range: luma 16..235 and chroma 16..240 in 8-bit terms (64..940 and
// 64..960 in 10-bit).
template <class T>
struct StudioRange {
  // Luma 1.0 maps to 16 + 219 = 235, or 64 + 876 = 940 in 10 bits. Chroma is centred on mid and
  // reaches half of c_span either way: 128 + 112 = 240, or 512 + 448 = 960.
  explicit StudioRange(bool ten_bit)
      : low(ten_bit ? 64 : 16),
        y_span(ten_bit ? 876 : 219),
        mid(ten_bit ? 512 : 128),
        c_span(ten_bit ? 896 : 224),
        max(ten_bit ? 1023 : 255) {}
  // Rounded to the nearest code and clamped to the sample range.
  int Code(T v) const { return static_cast<int>(std::lround(std::clamp(v, T(0), max))); }
  // max is the limit of the sample type, not of the studio range, so grain may pass the nominal
  // white: luma 1.005 gives code 236 in 8 bits.
  T low, y_span, mid, c_span, max;
};

// --- Smooth and Detailed ---------------------------------------------------

// Signed noise in [-1, 1).
double Noise(int x, int y, uint32_t salt) {
  // The shifted hash runs from 0 to 16777215; dividing by 2^23 gives [0, 2) and subtracting 1
  // centres it on zero.
  return (Mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), salt) >> 8) / 8388608.0 - 1.0;
}

// Content in [0, 1] of plane p at luma column x, row y. The waves are
// separable, so their factors are tabulated per column and per row.
class Content {
 public:
  // Does the sine work once per column and row, so that the call per sample needs just table
  // lookups and products. The tables fit one plane and one frame; PaintWaves builds a new object
  // for each plane.
  Content(PictureKind kind, int p, int w, int h, int frame) : kind_(kind), p_(p), w_(w), h_(h) {
    shift_ = frame * 2.0;  // pixels per frame
    const int columns = p == 0 ? w : w / 2;
    // Chroma column i sits at luma column 2 * i, which keeps shapes in the chroma planes aligned
    // with luma coordinates.
    const double x_scale = p == 0 ? 1.0 : 2.0;
    wave_x_.resize(static_cast<size_t>(columns));
    texture_x_.resize(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      const double x = i * x_scale;
      if (p == 0) {
        // Adding the shift inside the sine moves the waves left by 2 pixels per frame. The disc
        // and bar below add it to their position instead and so move right.
        wave_x_[i] = std::sin(2 * kPi * ((x + shift_) / 190.0));
        texture_x_[i] = std::sin(2 * kPi * (x + shift_) / 3.1);
      } else {
        // Chroma has one full wave across the width. Cr starts 0.7 of a turn away from Cb, since
        // whole turns drop out of 1.7, and time adds 0.02 radians per frame.
        const double phase = p == 1 ? 0.0 : 1.7;
        wave_x_[i] = std::sin(2 * kPi * (x / w + phase) + 0.02 * frame);
      }
    }
    wave_y_.resize(static_cast<size_t>(h));
    texture_y_.resize(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
      // The luma wave has a fixed period of 150 rows, while the chroma wave spans the picture
      // height once. The cast keeps y / h from being an integer division that would yield 0.
      wave_y_[y] = p == 0 ? std::cos(2 * kPi * (y / 150.0))
                          : std::cos(2 * kPi * (static_cast<double>(y) / h));
      texture_y_[y] = std::sin(2 * kPi * y / 4.3);
    }
  }

  double operator()(int column, int y) const {
    const double x = p_ == 0 ? column : 2.0 * column;
    const double u = x / w_;
    const double v = static_cast<double>(y) / h_;
    if (p_ == 0) {
      // The terms keep this between 0.07 and 0.98, so Smooth needs no clamping. In Detailed the
      // grating can add 0.06 near the bottom right corner and pass 1, which PaintWaves clamps.
      double value = 0.15 + 0.55 * u + 0.2 * v + 0.08 * wave_x_[column] * wave_y_[y];
      if (kind_ == PictureKind::Detailed) {
        // A bright disc and a dark bar with hard edges.
        const double dx = x - (0.3 * w_ + shift_), dy = y - 0.4 * h_;
        // Compares squared distances, which avoids a square root per sample. The radius is 0.12 of
        // the height: 129.6 pixels at 1080 lines.
        if (dx * dx + dy * dy < (0.12 * h_) * (0.12 * h_)) value += 0.25;
        if (x > 0.62 * w_ + shift_ && x < 0.7 * w_ + shift_) value -= 0.3;
        // Fine texture: a fast grating in the lower half.
        if (v > 0.55) value += 0.06 * texture_x_[column] * texture_y_[y];
      }
      return value;
    }
    double value = 0.5 + 0.25 * wave_x_[column] * wave_y_[y];
    // Tiles are 96 luma columns by 64 rows, and those with an odd tile sum get the offset. In
    // frame 0, x = 100 and y = 0 give 1 + 0, so the tile is tinted; at y = 64 the sum is 2 and it
    // is not. Cb and Cr take opposite signs.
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
  std::vector<double> wave_x_, texture_x_, wave_y_, texture_y_;
};

void PaintWaves(PictureKind kind, int frame, Picture& picture) {
  const bool ten_bit = picture.TenBit();
  // One scale serves the three planes, chroma included: content 0.5 becomes 126 in 8 bits.
  const double low = ten_bit ? 64 : 16;
  const double span = ten_bit ? 876 : 219;
  const double noise_amplitude = kind == PictureKind::Detailed ? 0.02 : 0.0;
  for (int p = 0; p < 3; ++p) {
    const PicturePlane& plane = picture.Plane(p);
    const Content content(kind, p, picture.Width(), picture.Height(), frame);
    for (int y = 0; y < plane.height; ++y) {
      for (int x = 0; x < plane.width; ++x) {
        double value = content(x, y);
        // The salt differs between the planes of a frame, so their noise is not correlated. Salts
        // do recur over time: luma in frame 7 uses the same one as Cb in frame 0.
        if (noise_amplitude > 0)
          value += noise_amplitude * Noise(x, y, static_cast<uint32_t>(p * 7 + frame));
        // Must follow the noise, which can push the value past either end. The rounding below also
        // relies on a non-negative value, because the cast truncates towards zero.
        value = std::clamp(value, 0.0, 1.0);
        picture.SetSample(p, x, y, static_cast<int>(low + span * value + 0.5));  // positive: rounds
      }
    }
  }
}

// --- Photo -------------------------------------------------------------------

// Several octaves of value noise: large shapes with detail on every scale,
// as in natural texture. Result in [0, 1).
float Fractal(float x, float y, float cell, int octaves, uint32_t salt) {
  // Dividing by the summed weights keeps the result in the range of a single octave whatever their
  // number. Three octaves weigh 1, 0.55 and 0.3025, so the sum is divided by 1.8525. The caller
  // must ask for at least one octave, or this divides zero by zero.
  float sum = 0, weight = 0, amplitude = 1;
  for (int o = 0; o < octaves; ++o) {
    sum += amplitude * ValueNoise(x, y, cell, salt + static_cast<uint32_t>(o));
    weight += amplitude;
    amplitude *= 0.55f;
    cell *= 0.5f;
  }
  return sum / weight;
}

template <class T>
struct Yuv {
  T y, cb, cr;  // y in [0, 1], cb and cr in [-0.5, 0.5]
};

template <class T>
Yuv<T> FromRgb(T r, T g, T b) {
  // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which bring the colour differences to
  // half a unit either way. Pure blue has y = 0.0722, so cb = 0.9278 / 1.8556 = 0.5.
  const T y = T(0.2126) * r + T(0.7152) * g + T(0.0722) * b;  // BT.709
  return {y, (b - y) / T(1.8556), (r - y) / T(1.5748)};
}

// The scene at picture position (x, y) of a picture h lines high; s scales
// the scene from 1920 pixels wide.
Yuv<float> PhotoScene(float x, float y, float s, int h) {
  // The scene is layered from back to front: sky, hills, buildings, grass. A nearer layer
  // overwrites r, g and b, so the order of the blocks decides what hides what.
  const float u = y / static_cast<float>(h);
  // Sky: a vertical gradient with soft clouds.
  float r = 0.40f + 0.25f * u, g = 0.58f + 0.2f * u, b = 0.92f - 0.2f * u;
  const float cloud = Fractal(x, y, 220 * s, 5, 11);
  // Noise below the threshold leaves clear sky. Above it the colour blends towards near white: 0.6
  // gives c = 0.175, and from about 0.84 upwards the cloud is fully opaque.
  if (cloud > 0.55f) {
    const float c = std::min((cloud - 0.55f) * 3.5f, 1.0f);
    r += (0.95f - r) * c;
    g += (0.95f - g) * c;
    b += (0.97f - b) * c;
  }
  // Hills with a ragged ridge and textured slopes.
  const float ridge = (0.42f + 0.1f * Fractal(x, 0, 400 * s, 4, 3)) * static_cast<float>(h);
  // The ridge noise is sampled at y = 0, so a column has one ridge height, between 0.42 and 0.52
  // of the picture height.
  if (y > ridge) {
    const float t = Fractal(x, y, 90 * s, 6, 5);
    r = 0.16f + 0.3f * t;
    g = 0.30f + 0.3f * t;
    b = 0.12f + 0.12f * t;
  }
  // Buildings: hard vertical and horizontal edges, windows, a street line.
  const float street = 0.72f * static_cast<float>(h);
  const float bw = 150 * s;
  const auto block = static_cast<int32_t>(std::floor(x / bw));
  // The distance from the block's left edge. The first 14 * s of a block stay unbuilt, which
  // leaves a gap showing the hills between neighbouring buildings.
  const float in_block = x - static_cast<float>(block) * bw;
  // The block number is hashed, so a building keeps its height as the camera pans. Roofs lie 0.10
  // to 0.26 of the picture height above the street. The second hash argument, 1 here and 2 for the
  // shade, makes the two properties independent.
  const float top = street - (0.1f + 0.16f * Unit<float>(Mix(static_cast<uint32_t>(block), 1, 9))) *
                                 static_cast<float>(h);
  if (y > top && y < street && in_block > 14 * s) {
    const float shade = 0.35f + 0.4f * Unit<float>(Mix(static_cast<uint32_t>(block), 2, 9));
    r = shade;
    g = shade * 0.93f;
    b = shade * 0.86f;
    // Windows repeat every 17 by 22 scene units; the first 7 and 9 of them are wall, leaving panes
    // of 10 by 13.
    const bool window = std::fmod(in_block, 17 * s) > 7 * s && std::fmod(y - top, 22 * s) > 9 * s;
    if (window) {
      const auto wx = static_cast<uint32_t>(in_block / (17 * s));
      const auto wy = static_cast<uint32_t>((y - top) / (22 * s));
      // Multiplying by 64 leaves room for the window column, at most 8 in a block of 150 units, so
      // windows of neighbouring blocks do not share a hash. About 40 percent are lit.
      const bool lit = Unit<float>(Mix(static_cast<uint32_t>(block) * 64 + wx, wy, 17)) > 0.6f;
      r = lit ? 0.95f : 0.08f;
      g = lit ? 0.82f : 0.10f;
      b = lit ? 0.45f : 0.14f;
    }
  }
  // Foreground: fine grass texture, brighter and coarser towards the bottom.
  if (y >= street) {
    // Runs from 0 at the street to just below 1 in the last row. The fine noise cell below thus
    // grows from 2 to nearly 6 pixels at a width of 1920.
    const float depth = (y - street) / (static_cast<float>(h) - street + 1);
    const float t =
        0.6f * ValueNoise(x, y, (2 + 4 * depth) * s, 21) + 0.4f * Fractal(x, y, 40 * s, 3, 22);
    r = 0.15f + 0.3f * t * (0.5f + depth);
    g = 0.32f + 0.4f * t;
    b = 0.10f + 0.12f * t;
  }
  return FromRgb(std::clamp(r, 0.0f, 1.0f), std::clamp(g, 0.0f, 1.0f), std::clamp(b, 0.0f, 1.0f));
}

void PaintPhoto(int frame, Picture& picture) {
  const int width = picture.Width(), height = picture.Height();
  const float s = static_cast<float>(width) / 1920.0f;
  // The pan is in pixels of the picture itself and is not scaled by s, so small pictures move
  // proportionally faster.
  const float pan = 2.5f * static_cast<float>(frame);
  const StudioRange<float> range(picture.TenBit());
  const auto grain_salt = 1000u + static_cast<uint32_t>(frame);
  for (int y = 0; y < height; ++y) {
    // Works in pairs because two luma samples share one chroma sample. The Picture constructor
    // rejects odd widths, so x + 1 stays inside the row.
    for (int x = 0; x < width; x += 2) {
      const Yuv<float> a =
          PhotoScene(static_cast<float>(x) + pan, static_cast<float>(y), s, height);
      const Yuv<float> b =
          PhotoScene(static_cast<float>(x + 1) + pan, static_cast<float>(y), s, height);
      // Film grain, new in every frame.
      const float ga =
          (Unit<float>(Mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), grain_salt)) -
           0.5f) *
          0.03f;
      // Grain is hashed from the picture column without the pan, so it does not travel with the
      // scene. Its amplitude of 0.015 either way is about 3 codes in 8 bits.
      const float gb =
          (Unit<float>(Mix(static_cast<uint32_t>(x + 1), static_cast<uint32_t>(y), grain_salt)) -
           0.5f) *
          0.03f;
      picture.SetSample(0, x, y, range.Code(range.low + range.y_span * (a.y + ga)));
      picture.SetSample(0, x + 1, y, range.Code(range.low + range.y_span * (b.y + gb)));
      // 4:2:2: pairs averaged.
      picture.SetSample(1, x / 2, y, range.Code(range.mid + range.c_span * 0.5f * (a.cb + b.cb)));
      // The factor 0.5 turns the sum into a mean: 0.2 and 0.3 give 0.25, and 128 + 224 * 0.25 =
      // 184. Grain is absent here, since it was added to luma alone.
      picture.SetSample(2, x / 2, y, range.Code(range.mid + range.c_span * 0.5f * (a.cr + b.cr)));
    }
  }
}

// --- Landscape ---------------------------------------------------------------

uint32_t LandscapeHash(int x, int y, uint32_t salt) {
  // Passes row seed 0 explicitly. Falling back to Mix's default would give this kind different
  // noise, and so a different picture sequence.
  return Mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), salt, 0);
}

double LandscapeNoise(double x, double y, double cell, uint32_t salt) {
  return ValueNoise(x, y, cell, salt, 0);
}

struct Rgb {
  double r, g, b;
};

// A landscape: sky gradient with a soft sun, textured hills, a town with hard
// edges and lit windows, grass texture in the foreground. `pan` moves the
// camera to the right.
Rgb LandscapeScene(double x, double y, int w, int h, double pan) {
  // Sun, ridge, blocks and textures are placed by sx, so they move together. With a pan of 25 at
  // width 1920, the sun's centre at 1450 appears in column 1425.
  const double sx = x + pan;  // scene coordinates
  const double u = y / h;
  const double scale = w / 1920.0;
  Rgb c{0.35 + 0.3 * u, 0.55 + 0.25 * u, 0.95 - 0.2 * u};  // sky
  const double sun_dx = sx - 1450 * scale, sun_dy = y - 0.18 * h;
  // A Gaussian with a deviation of 60 scene pixels: at that distance from the centre the glow is
  // exp(-0.5), about 0.61 of its peak.
  const double sun =
      std::exp(-(sun_dx * sun_dx + sun_dy * sun_dy) / (2 * 60.0 * 60.0 * scale * scale));
  c.r += 0.6 * sun;
  c.g += 0.5 * sun;
  c.b += 0.2 * sun;
  // The product is high where both noises are high, which breaks the clouds into patches. Halving
  // sx stretches the coarse noise to twice its cell width.
  const double clouds =
      LandscapeNoise(sx * 0.5, y, 90 * scale, 11) * LandscapeNoise(sx, y, 37 * scale, 12);
  if (u < 0.45) c = {c.r + 0.4 * clouds, c.g + 0.4 * clouds, c.b + 0.3 * clouds};

  // The sine moves the ridge by 0.08 of the height and the noise by at most 0.02, so it stays
  // between 0.42 and 0.62 of the height. The hills then replace the sky and sun colour below it.
  const double ridge = 0.52 * h + 0.08 * h * std::sin(sx / (310.0 * scale)) +
                       0.04 * h * (LandscapeNoise(sx, 0, 120 * scale, 3) - 0.5);
  if (y > ridge) {  // hills
    const double t =
        LandscapeNoise(sx, y, 24 * scale, 5) * 0.6 + LandscapeNoise(sx, y, 6 * scale, 6) * 0.4;
    c = {0.18 + 0.2 * t, 0.35 + 0.25 * t, 0.15 + 0.1 * t};
  }
  const double street = 0.7 * h;
  const int block = static_cast<int>(std::floor(sx / (140 * scale)));
  const double top = street - (0.08 + 0.14 * Unit<double>(LandscapeHash(block, 0, 9))) * h;
  const double in_block = sx - block * 140 * scale;
  if (y > top && y < street && in_block > 12 * scale) {  // buildings
    const double shade = 0.45 + 0.35 * Unit<double>(LandscapeHash(block, 1, 9));
    c = {shade, shade * 0.92, shade * 0.85};
    // A block is 140 units wide, so wx is at most 8 and fits the 64 hash columns reserved per
    // block below.
    const int wx = static_cast<int>(in_block / (16 * scale)),
              wy = static_cast<int>((y - top) / (20 * scale));
    const bool window =
        std::fmod(in_block, 16 * scale) > 6 * scale && std::fmod(y - top, 20 * scale) > 8 * scale;
    if (window) {
      c = Unit<double>(LandscapeHash(block * 64 + wx, wy, 17)) > 0.6 ? Rgb{0.95, 0.85, 0.45}
                                                                     : Rgb{0.1, 0.12, 0.16};
    }
  }
  if (y >= street) {  // foreground grass with fine texture
    const double t =
        LandscapeNoise(sx, y, 3 * scale, 21) * 0.5 + LandscapeNoise(sx, y, 11 * scale, 22) * 0.5;
    const double depth = (y - street) / (h - street + 1);
    c = {0.2 + 0.25 * t * depth, 0.4 + 0.35 * t, 0.12 + 0.1 * t};
  }
  return c;
}

void PaintLandscape(int frame, Picture& picture) {
  const int width = picture.Width(), height = picture.Height();
  const double pan = frame * 2.5;
  const StudioRange<double> range(picture.TenBit());
  // Holds one line of full-width colour, reused for the next line. Its chroma is averaged once the
  // line is complete.
  std::vector<Yuv<double>> row(static_cast<size_t>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb c = LandscapeScene(x, y, width, height, pan);
      // The sun can take a component past 1: at its centre blue reaches 0.95 - 0.036 + 0.2 =
      // 1.114. Clamping before the conversion keeps chroma within half a unit of zero.
      c = {std::clamp(c.r, 0.0, 1.0), std::clamp(c.g, 0.0, 1.0), std::clamp(c.b, 0.0, 1.0)};
      // Film grain that changes per frame, on the luma only.
      Yuv<double> v = FromRgb(c.r, c.g, c.b);
      v.y +=
          (Unit<double>(LandscapeHash(x, y, 1000u + static_cast<uint32_t>(frame))) - 0.5) * 0.025;
      row[static_cast<size_t>(x)] = v;
      picture.SetSample(0, x, y, range.Code(range.low + range.y_span * v.y));
    }
    for (int x = 0; x < width / 2; ++x) {  // 4:2:2: average horizontal pairs
      const Yuv<double>& a = row[static_cast<size_t>(2 * x)];
      const Yuv<double>& b = row[static_cast<size_t>(2 * x + 1)];
      picture.SetSample(1, x, y, range.Code(range.mid + range.c_span * 0.5 * (a.cb + b.cb)));
      picture.SetSample(2, x, y, range.Code(range.mid + range.c_span * 0.5 * (a.cr + b.cr)));
    }
  }
}

// --- Exact -------------------------------------------------------------------

// Gradients, hard-edged shapes, a fine grating, blocky chroma and per-sample
// noise, moving a little with `frame`. Samples in 10-bit units (0..1023)
// before the bit depth is applied.
int ExactSample10(int p, int x, int y, int w, int h, int frame) {
  const int xs = p == 0 ? x : 2 * x;  // luma coordinates
  // Shapes use the shifted coordinate and move left by 3 luma pixels per frame, while the
  // gradients below use xs and stand still.
  const int sx = xs + 3 * frame;
  // The products come before the divisions because integer division would otherwise lose the
  // gradient. Luma runs from 160 to just under 920, leaving some headroom for the shapes added
  // next.
  int v = p == 0 ? 160 + (560 * xs) / w + (200 * y) / h
                 : 512 + ((p == 1 ? 1 : -1) * 240 * (xs - y)) / w;
  const int dx = sx - w / 3, dy = y - (2 * h) / 5;
  if (dx * dx + dy * dy < (h / 8) * (h / 8)) v += p == 0 ? 220 : 90;  // a disc
  if (sx % 480 > 300 && sx % 480 < 340) v -= p == 0 ? 260 : 70;       // bars
  if (y > (11 * h) / 20) {                                            // a grating
    // The phase folds into a triangle 0..7, 7..0. For luma that is 0..98 less 49, so the grating
    // swings evenly by 49 and keeps the mean brightness; for chroma it is -17..18.
    const int phase = (sx * 7 + y * 5) % 16;
    v += (phase < 8 ? phase : 15 - phase) * (p == 0 ? 14 : 5) - (p == 0 ? 49 : 17);
  }
  if (p != 0 && ((sx / 96 + y / 64) & 1)) v += p == 1 ? 60 : -60;  // chroma checks
  const uint32_t n = Mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                         static_cast<uint32_t>(p * 131 + frame));
  // The remainder 0..40 becomes -20..20.
  v += static_cast<int>(n % 41) - 20;  // grain
  return v < 0 ? 0 : v > 1023 ? 1023 : v;
}

void PaintExact(int frame, Picture& picture) {
  for (int p = 0; p < 3; ++p) {
    const PicturePlane& plane = picture.Plane(p);
    for (int y = 0; y < plane.height; ++y) {
      for (int x = 0; x < plane.width; ++x) {
        const int v = ExactSample10(p, x, y, picture.Width(), picture.Height(), frame);
        // Shifting after the clamp maps 1023 to 255, so the 8-bit picture is the 10-bit one
        // without its two lowest bits.
        picture.SetSample(p, x, y, picture.TenBit() ? v : v >> 2);
      }
    }
  }
}

// Per-plane PSNR of `decoded` (rows of `strides` bytes) against `reference`.
Psnr ComparePlanes(const Picture& reference, const uint8_t* const planes[3],
                   const int32_t strides[3]) {
  double result[3];
  const double peak = reference.MaxValue();
  const bool ten_bit = reference.TenBit();
  for (int p = 0; p < 3; ++p) {
    const PicturePlane& plane = reference.Plane(p);
    double sum = 0;
    for (int y = 0; y < plane.height; ++y) {
      // The row offset is signed and computed in ptrdiff_t, so large planes do not overflow an
      // int. Bytes beyond the plane width are padding and are not compared.
      const uint8_t* row = planes[p] + static_cast<ptrdiff_t>(y) * strides[p];
      for (int x = 0; x < plane.width; ++x) {
        const int decoded = ten_bit ? row[2 * x] | (row[2 * x + 1] << 8) : row[x];
        const double d = reference.Sample(p, x, y) - decoded;
        sum += d * d;
      }
    }
    const double mse = sum / (static_cast<double>(plane.width) * plane.height);
    // Equal planes have no finite PSNR, and the division would be by zero, hence the fixed 100. A
    // mean squared error of 1 gives about 48.1 dB in 8 bits and 60.2 dB in 10.
    result[p] = mse == 0 ? 100.0 : 10.0 * std::log10(peak * peak / mse);
  }
  return Psnr{result[0], result[1], result[2]};
}

}  // namespace

Picture::Picture(int width, int height, bool ten_bit, int padding, uint8_t fill)
    : width_(width), height_(height), ten_bit_(ten_bit) {
  // An odd width is refused because the chroma planes hold width / 2 samples; the height may be
  // odd, since 4:2:2 keeps every chroma row.
  if (width <= 0 || height <= 0 || width % 2 != 0 || padding < 0)
    throw std::invalid_argument("picture size");
  const int bytes_per_sample = ten_bit ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    PicturePlane& plane = planes_[p];
    plane.width = p == 0 ? width : width / 2;
    plane.height = height;
    // The padding is in bytes and the same for each plane: 1920 samples in 10 bits with 64 of
    // padding give strides of 3904 for luma and 1984 for chroma.
    plane.stride = plane.width * bytes_per_sample + padding;
    plane.bytes.assign(static_cast<size_t>(plane.stride) * height, fill);
  }
}

int Picture::Sample(int p, int x, int y) const {
  const PicturePlane& plane = planes_[p];
  const uint8_t* row = plane.bytes.data() + static_cast<size_t>(y) * plane.stride;
  if (!ten_bit_) return row[x];
  // Put together from single bytes, so the result does not depend on the host's byte order or on
  // alignment.
  return row[2 * x] | (row[2 * x + 1] << 8);
}

// Coordinates and value are not checked. Callers clamp first, because an excess value would wrap:
// 256 in an 8-bit picture is stored as 0.
void Picture::SetSample(int p, int x, int y, int value) {
  PicturePlane& plane = planes_[p];
  uint8_t* row = plane.bytes.data() + static_cast<size_t>(y) * plane.stride;
  if (!ten_bit_) {
    row[x] = static_cast<uint8_t>(value);
  } else {
    row[2 * x] = static_cast<uint8_t>(value & 0xFF);
    row[2 * x + 1] = static_cast<uint8_t>(value >> 8);
  }
}

_OruVideoImageFrame Picture::Frame(uint64_t frame_id) {
  _OruVideoImageFrame frame;
  // Has to come before the assignments, as it clears the whole record. The plane pointers set
  // below stay usable while this picture's buffers exist and are not resized.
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

void Paint(PictureKind kind, int frame, Picture& picture) {
  switch (kind) {
    case PictureKind::Smooth:
    case PictureKind::Detailed: PaintWaves(kind, frame, picture); return;
    case PictureKind::Photo: PaintPhoto(frame, picture); return;
    case PictureKind::Landscape: PaintLandscape(frame, picture); return;
    case PictureKind::Exact: PaintExact(frame, picture); return;
  }
}

Picture MakePicture(PictureKind kind, int width, int height, bool ten_bit, int frame, int padding) {
  Picture picture(width, height, ten_bit, padding);
  Paint(kind, frame, picture);
  return picture;
}

bool ReadRawPicture(const std::string& path, int width, int height, bool ten_bit, int index,
                    Picture* picture) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // Filled locally and moved out at the end, so a failed read leaves the caller's picture as it
  // was. With no padding, a plane's bytes match the file layout and can be read in one go.
  Picture read(width, height, ten_bit, 0);
  size_t frame_bytes = 0;
  for (int p = 0; p < 3; ++p) frame_bytes += read.Plane(p).bytes.size();
  // Frames are stored back to back: at 1920x1080 in 8 bits one takes 4147200 bytes, so index 2
  // starts at 8294400. An index beyond the end shows up as a failed read below.
  file.seekg(static_cast<std::streamoff>(frame_bytes * static_cast<size_t>(index)));
  for (int p = 0; p < 3; ++p) {
    std::vector<uint8_t>& bytes = read.Plane(p).bytes;
    if (!file.read(reinterpret_cast<char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()))) {
      return false;
    }
  }
  *picture = std::move(read);
  return true;
}

Picture CopyFrame(const _OruVideoImageFrame& frame, int width, int height, bool ten_bit) {
  Picture picture(width, height, ten_bit);
  const int bytes_per_sample = ten_bit ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    PicturePlane& plane = picture.Plane(p);
    // Copies row by row because the two strides may differ. The record's own size fields are not
    // consulted, so width, height and ten_bit must describe the frame that was delivered.
    const size_t row_bytes = static_cast<size_t>(plane.width) * bytes_per_sample;
    for (int y = 0; y < height; ++y) {
      std::memcpy(plane.bytes.data() + static_cast<size_t>(y) * plane.stride,
                  frame.plane[p] + static_cast<ptrdiff_t>(y) * frame.stride[p], row_bytes);
    }
  }
  return picture;
}

Psnr ComparePictures(const Picture& reference, const Picture& decoded) {
  if (reference.Width() != decoded.Width() || reference.Height() != decoded.Height() ||
      reference.TenBit() != decoded.TenBit()) {
    throw std::invalid_argument("pictures differ in geometry");
  }
  const uint8_t* const planes[3] = {decoded.Plane(0).bytes.data(), decoded.Plane(1).bytes.data(),
                                    decoded.Plane(2).bytes.data()};
  const int32_t strides[3] = {decoded.Plane(0).stride, decoded.Plane(1).stride,
                              decoded.Plane(2).stride};
  return ComparePlanes(reference, planes, strides);
}

Psnr CompareFrame(const Picture& reference, const _OruVideoImageFrame& decoded) {
  const uint8_t* const planes[3] = {decoded.plane[0], decoded.plane[1], decoded.plane[2]};
  // Nothing here compares the record's size with the reference; its planes must hold at least the
  // reference's rows and samples.
  return ComparePlanes(reference, planes, decoded.stride);
}

}  // namespace qo_host
