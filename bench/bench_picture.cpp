/*
 * Produces planar 4:2:2 frames for the benchmarks, either by computing a synthetic scene or by
 * reading one frame of a raw file. For the scene, integer hashes become lattice values, which are
 * blended and summed into noise that colours sky, hills, buildings and grass; the RGB result is
 * turned into luma and colour differences, gets grain and is stored as studio-range samples.
 * Nothing is kept between calls, so a synthetic picture depends on its arguments alone. Both paths
 * size the planes by the same stride rule.
 */
#include "bench_picture.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>

namespace qo_bench {
namespace {

// Unsigned products wrap by definition, which makes the hash repeatable. The constant added to y
// keeps (0, 0, 0) from giving zero, which the shifts and multiplications below would leave at
// zero.
uint32_t Mix(uint32_t x, uint32_t y, uint32_t salt) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ salt * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// Drops the low 8 bits because a float holds 24 bits exactly: the largest hash gives 16777215 /
// 16777216, still below 1, whereas converting all 32 bits could round up to 1.
float Unit(uint32_t h) { return static_cast<float>(h >> 8) * (1.0f / 16777216.0f); }

// Smooth value noise in [0, 1) on a lattice of `cell` pixels.
float ValueNoise(float x, float y, float cell, uint32_t salt) {
  const float fx = x / cell, fy = y / cell;
  const float flx = std::floor(fx), fly = std::floor(fy);
  // Goes through int32_t because converting a negative float straight to unsigned is undefined.
  const auto ix = static_cast<uint32_t>(static_cast<int32_t>(flx));
  const auto iy = static_cast<uint32_t>(static_cast<int32_t>(fly));
  const float tx = fx - flx, ty = fy - fly;
  // Smoothstep has zero slope at both ends, so neighbouring cells join without a crease; tx = 0.25
  // gives 0.0625 * 2.5 = 0.15625.
  const float sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const float a = Unit(Mix(ix, iy, salt)), b = Unit(Mix(ix + 1, iy, salt));
  const float c = Unit(Mix(ix, iy + 1, salt)), d = Unit(Mix(ix + 1, iy + 1, salt));
  const float top = a + (b - a) * sx, bottom = c + (d - c) * sx;
  return top + (bottom - top) * sy;
}

// Several octaves of value noise: large shapes with detail on every scale,
// as in natural texture. Result in [0, 1).
float Fractal(float x, float y, float cell, int octaves, uint32_t salt) {
  float sum = 0, weight = 0, amplitude = 1;
  for (int o = 0; o < octaves; ++o) {
    // The salt moves with the octave, so the finer lattice is not a shrunken copy of the coarser
    // one. Dividing by the summed weights (1 + 0.55 + 0.3025 for three octaves) restores the range
    // of one octave; octaves must be at least 1.
    sum += amplitude * ValueNoise(x, y, cell, salt + static_cast<uint32_t>(o));
    weight += amplitude;
    amplitude *= 0.55f;
    cell *= 0.5f;
  }
  return sum / weight;
}

struct Yuv {
  float y, cb, cr;  // y in [0, 1], cb and cr in [-0.5, 0.5]
};

Yuv FromRgb(float r, float g, float b) {
  const float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;  // BT.709
  return {y, (b - y) / 1.8556f, (r - y) / 1.5748f};
}

// The scene at picture position (x, y) of a picture h lines high; s scales
// the scene from 1920 pixels wide.
Yuv Scene(float x, float y, float s, int h) {
  const float u = y / static_cast<float>(h);
  // Sky: a vertical gradient with soft clouds.
  float r = 0.40f + 0.25f * u, g = 0.58f + 0.2f * u, b = 0.92f - 0.2f * u;
  const float cloud = Fractal(x, y, 220 * s, 5, 11);
  if (cloud > 0.55f) {
    const float c = std::min((cloud - 0.55f) * 3.5f, 1.0f);
    r += (0.95f - r) * c;
    g += (0.95f - g) * c;
    b += (0.97f - b) * c;
  }
  // Hills with a ragged ridge and textured slopes.
  const float ridge = (0.42f + 0.1f * Fractal(x, 0, 400 * s, 4, 3)) * static_cast<float>(h);
  if (y > ridge) {
    const float t = Fractal(x, y, 90 * s, 6, 5);
    r = 0.16f + 0.3f * t;
    g = 0.30f + 0.3f * t;
    b = 0.12f + 0.12f * t;
  }
  // Buildings: hard vertical and horizontal edges, windows, a street line.
  const float street = 0.72f * static_cast<float>(h);
  const float bw = 150 * s;
  // The index seeds the hashes, so a building keeps its height, shade and lit windows while the
  // view pans. At s = 1, x = 400 falls in block 2 with in_block = 100.
  const auto block = static_cast<int32_t>(std::floor(x / bw));
  const float in_block = x - static_cast<float>(block) * bw;
  const float top = street - (0.1f + 0.16f * Unit(Mix(static_cast<uint32_t>(block), 1, 9))) *
                                 static_cast<float>(h);
  if (y > top && y < street && in_block > 14 * s) {
    const float shade = 0.35f + 0.4f * Unit(Mix(static_cast<uint32_t>(block), 2, 9));
    r = shade;
    g = shade * 0.93f;
    b = shade * 0.86f;
    const bool window = std::fmod(in_block, 17 * s) > 7 * s && std::fmod(y - top, 22 * s) > 9 * s;
    if (window) {
      const auto wx = static_cast<uint32_t>(in_block / (17 * s));
      const auto wy = static_cast<uint32_t>((y - top) / (22 * s));
      // At most nine window columns fit in a block, so 64 hash columns per block keep the blocks
      // from sharing values.
      const bool lit = Unit(Mix(static_cast<uint32_t>(block) * 64 + wx, wy, 17)) > 0.6f;
      r = lit ? 0.95f : 0.08f;
      g = lit ? 0.82f : 0.10f;
      b = lit ? 0.45f : 0.14f;
    }
  }
  // Foreground: fine grass texture, brighter and coarser towards the bottom.
  if (y >= street) {
    const float depth = (y - street) / (static_cast<float>(h) - street + 1);
    const float t = 0.6f * ValueNoise(x, y, (2 + 4 * depth) * s, 21) + 0.4f * Fractal(x, y, 40 * s, 3, 22);
    r = 0.15f + 0.3f * t * (0.5f + depth);
    g = 0.32f + 0.4f * t;
    b = 0.10f + 0.12f * t;
  }
  return FromRgb(std::clamp(r, 0.0f, 1.0f), std::clamp(g, 0.0f, 1.0f), std::clamp(b, 0.0f, 1.0f));
}

}  // namespace

// Expects an even width: luma is written in pairs, and one chroma sample belongs to each pair.
BenchPicture MakePhotoPicture(int width, int height, bool ten_bit, int frame) {
  BenchPicture pic;
  pic.width = width;
  pic.height = height;
  pic.ten_bit = ten_bit;
  const int bps = ten_bit ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    pic.stride[p] = pic.PlaneWidth(p) * bps;
    pic.planes[p].assign(static_cast<size_t>(pic.stride[p]) * height, 0);
  }
  const float s = static_cast<float>(width) / 1920.0f;
  const float pan = 2.5f * static_cast<float>(frame);
  // Studio range: luma 16..235 and chroma 16..240 in 8-bit terms.
  const float max = ten_bit ? 1023.0f : 255.0f;
  const float low = ten_bit ? 64.0f : 16.0f, y_span = ten_bit ? 876.0f : 219.0f;
  const float mid = ten_bit ? 512.0f : 128.0f, c_span = ten_bit ? 896.0f : 224.0f;
  auto store = [&](int p, int x, int y, float v) {
    // Grain can carry a value past the nominal studio limits, so the clamp is to the full code
    // range. A 10-bit 940 is 0x3AC and is stored as 0xAC, 0x03.
    const int q = static_cast<int>(std::lround(std::clamp(v, 0.0f, max)));
    uint8_t* row = pic.planes[p].data() + static_cast<size_t>(y) * pic.stride[p];
    if (ten_bit) {
      row[2 * x] = static_cast<uint8_t>(q & 0xFF);
      row[2 * x + 1] = static_cast<uint8_t>(q >> 8);
    } else {
      row[x] = static_cast<uint8_t>(q);
    }
  };
  const auto grain_salt = 1000u + static_cast<uint32_t>(frame);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; x += 2) {
      const Yuv a = Scene(static_cast<float>(x) + pan, static_cast<float>(y), s, height);
      const Yuv b = Scene(static_cast<float>(x + 1) + pan, static_cast<float>(y), s, height);
      // Film grain, new in every frame.
      const float ga = (Unit(Mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), grain_salt)) - 0.5f) * 0.03f;
      // The hash takes picture coordinates without the pan, so the grain does not travel with the
      // scene; its amplitude of 0.015 is about 3.3 codes of 8-bit luma.
      const float gb = (Unit(Mix(static_cast<uint32_t>(x + 1), static_cast<uint32_t>(y), grain_salt)) - 0.5f) * 0.03f;
      store(0, x, y, low + y_span * (a.y + ga));
      store(0, x + 1, y, low + y_span * (b.y + gb));
      store(1, x / 2, y, mid + c_span * 0.5f * (a.cb + b.cb));  // 4:2:2: pairs averaged
      store(2, x / 2, y, mid + c_span * 0.5f * (a.cr + b.cr));
    }
  }
  return pic;
}

// Fills a local picture and moves it out at the end, so *picture is untouched on failure.
bool ReadRawPicture(const std::string& path, int width, int height, bool ten_bit, int index,
                    BenchPicture* picture) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  BenchPicture pic;
  pic.width = width;
  pic.height = height;
  pic.ten_bit = ten_bit;
  const int bps = ten_bit ? 2 : 1;
  size_t frame_bytes = 0;
  for (int p = 0; p < 3; ++p) {
    pic.stride[p] = pic.PlaneWidth(p) * bps;
    frame_bytes += static_cast<size_t>(pic.stride[p]) * height;
  }
  // A 1920x1080 8-bit frame takes 4147200 bytes, so index 3 starts at 12441600. An offset past the
  // end is caught by the reads below, which also fail on a plane that is cut short.
  file.seekg(static_cast<std::streamoff>(frame_bytes * static_cast<size_t>(index)));
  for (int p = 0; p < 3; ++p) {
    pic.planes[p].resize(static_cast<size_t>(pic.stride[p]) * height);
    if (!file.read(reinterpret_cast<char*>(pic.planes[p].data()),
                   static_cast<std::streamsize>(pic.planes[p].size()))) {
      return false;
    }
  }
  *picture = std::move(pic);
  return true;
}

}  // namespace qo_bench
