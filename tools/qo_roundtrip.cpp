// qo_roundtrip: a small host of the plug-in. It loads the library, encodes a
// sequence of 4:2:2 pictures into row packets, decodes the packets back and
// reports per frame the packet count, coded bytes, PSNR and timings.
//
// The pictures are made here (a synthetic, slowly panning landscape) unless a
// raw planar 4:2:2 file is given. Only the public header and dlopen are used.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QoCodecPlugin.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::string plugin;
  std::string input;
  int width = 1920;
  int height = 1080;
  bool ten_bit = false;
  bool interlaced = false;
  int frames = 10;
  uint32_t kbps = 145000;
  uint32_t rate_num = 30000;
  uint32_t rate_den = 1001;
};

void PrintHelp(const char* program) {
  std::printf(
      "Usage: %s [options]\n"
      "Encodes pictures through the plug-in, decodes the packets back and prints\n"
      "packets, coded bytes, PSNR and timings per frame.\n\n"
      "  --plugin PATH    plug-in library (default: the one in this build tree)\n"
      "  --input FILE     raw planar 4:2:2 frames (Y, Cb, Cr; 8-bit bytes, or with\n"
      "                   --10bit little-endian 16-bit words); default: a generated\n"
      "                   test sequence\n"
      "  --width W        picture width (default 1920)\n"
      "  --height H       picture height (default 1080)\n"
      "  --10bit          10-bit samples (p10l)\n"
      "  --interlaced     code as two fields\n"
      "  --frames N       frames to encode (default 10)\n"
      "  --bitrate KBPS   target bit rate in kbit/s (default 145000)\n"
      "  --fps NUM/DEN    frame rate (default 30000/1001)\n"
      "  --help           this text\n",
      program);
}

bool ParseUnsigned(std::string_view text, uint32_t max, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

std::string DefaultPluginPath() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return QO_DEFAULT_PLUGIN_RELPATH;
  std::string dir(exe, static_cast<size_t>(n));
  dir.erase(dir.find_last_of('/') + 1);
  return dir + QO_DEFAULT_PLUGIN_RELPATH;
}

// Returns false (after a message) on a bad command line.
bool ParseOptions(int argc, char** argv, Options* options, bool* help) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string_view v;
    uint32_t number = 0;
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return true;
    } else if (arg == "--10bit") {
      options->ten_bit = true;
    } else if (arg == "--interlaced") {
      options->interlaced = true;
    } else if (arg == "--plugin" || arg == "--input") {
      if (!value(&v)) return false;
      (arg == "--plugin" ? options->plugin : options->input) = std::string(v);
    } else if (arg == "--width" || arg == "--height" || arg == "--frames") {
      if (!value(&v)) return false;
      if (!ParseUnsigned(v, 16384, &number) || number == 0) {
        std::fprintf(stderr, "%s: expected a number from 1 to 16384, got '%.*s'\n", argv[i - 1],
                     static_cast<int>(v.size()), v.data());
        return false;
      }
      (arg == "--width" ? options->width : arg == "--height" ? options->height : options->frames) =
          static_cast<int>(number);
    } else if (arg == "--bitrate") {
      if (!value(&v) || !ParseUnsigned(v, 0xFFFFFFFFu, &options->kbps)) {
        std::fprintf(stderr, "--bitrate: expected kbit/s\n");
        return false;
      }
    } else if (arg == "--fps") {
      if (!value(&v)) return false;
      const size_t slash = v.find('/');
      const bool ok = slash == std::string_view::npos
                          ? ParseUnsigned(v, 0xFFFFFFFFu, &options->rate_num)
                          : ParseUnsigned(v.substr(0, slash), 0xFFFFFFFFu, &options->rate_num) &&
                                ParseUnsigned(v.substr(slash + 1), 0xFFFFFFFFu, &options->rate_den);
      if (slash == std::string_view::npos) options->rate_den = 1;
      if (!ok) {
        std::fprintf(stderr, "--fps: expected NUM/DEN or NUM\n");
        return false;
      }
    } else {
      std::fprintf(stderr, "unknown option '%s' (try --help)\n", argv[i]);
      return false;
    }
  }
  if (options->width % 2 != 0) {
    std::fprintf(stderr, "--width must be even (4:2:2)\n");
    return false;
  }
  if (options->plugin.empty()) options->plugin = DefaultPluginPath();
  return true;
}

// ---------------------------------------------------------------------------
// Pictures

struct Picture {
  int width = 0;
  int height = 0;
  bool ten_bit = false;
  std::vector<uint16_t> planes[3];  // samples, row-major, no padding

  int PlaneWidth(int p) const { return p == 0 ? width : width / 2; }
};

// Planes in the host's layout (bytes or little-endian words), for the encoder.
struct HostPlanes {
  std::vector<uint8_t> bytes[3];
  int stride[3] = {0, 0, 0};
};

HostPlanes ToHost(const Picture& picture) {
  HostPlanes host;
  const int b = picture.ten_bit ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    host.stride[p] = picture.PlaneWidth(p) * b;
    host.bytes[p].resize(static_cast<size_t>(host.stride[p]) * picture.height);
    for (size_t i = 0; i < picture.planes[p].size(); ++i) {
      const uint16_t v = picture.planes[p][i];
      if (b == 1) {
        host.bytes[p][i] = static_cast<uint8_t>(v);
      } else {
        host.bytes[p][2 * i] = static_cast<uint8_t>(v & 0xFF);
        host.bytes[p][2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
  return host;
}

uint32_t Hash(int x, int y, uint32_t salt) {
  uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u ^ salt * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

double Unit(uint32_t h) { return (h >> 8) / 16777216.0; }  // [0, 1)

// Smooth value noise in [0, 1) on a lattice of `cell` pixels.
double ValueNoise(double x, double y, double cell, uint32_t salt) {
  const double fx = x / cell, fy = y / cell;
  const int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
  const double tx = fx - ix, ty = fy - iy;
  const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const double a = Unit(Hash(ix, iy, salt)), b = Unit(Hash(ix + 1, iy, salt));
  const double c = Unit(Hash(ix, iy + 1, salt)), d = Unit(Hash(ix + 1, iy + 1, salt));
  return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}

struct Rgb {
  double r, g, b;
};

// A landscape: sky gradient with a soft sun, textured hills, a town with hard
// edges and lit windows, grass texture in the foreground. `pan` moves the
// camera to the right.
Rgb Scene(double x, double y, int w, int h, double pan) {
  const double sx = x + pan;  // scene coordinates
  const double u = y / h;
  const double scale = w / 1920.0;
  Rgb c{0.35 + 0.3 * u, 0.55 + 0.25 * u, 0.95 - 0.2 * u};  // sky
  const double sun_dx = sx - 1450 * scale, sun_dy = y - 0.18 * h;
  const double sun = std::exp(-(sun_dx * sun_dx + sun_dy * sun_dy) / (2 * 60.0 * 60.0 * scale * scale));
  c.r += 0.6 * sun;
  c.g += 0.5 * sun;
  c.b += 0.2 * sun;
  const double clouds = ValueNoise(sx * 0.5, y, 90 * scale, 11) * ValueNoise(sx, y, 37 * scale, 12);
  if (u < 0.45) c = {c.r + 0.4 * clouds, c.g + 0.4 * clouds, c.b + 0.3 * clouds};

  const double ridge = 0.52 * h + 0.08 * h * std::sin(sx / (310.0 * scale)) +
                       0.04 * h * (ValueNoise(sx, 0, 120 * scale, 3) - 0.5);
  if (y > ridge) {  // hills
    const double t = ValueNoise(sx, y, 24 * scale, 5) * 0.6 + ValueNoise(sx, y, 6 * scale, 6) * 0.4;
    c = {0.18 + 0.2 * t, 0.35 + 0.25 * t, 0.15 + 0.1 * t};
  }
  const double street = 0.7 * h;
  const int block = static_cast<int>(std::floor(sx / (140 * scale)));
  const double top = street - (0.08 + 0.14 * Unit(Hash(block, 0, 9))) * h;
  const double in_block = sx - block * 140 * scale;
  if (y > top && y < street && in_block > 12 * scale) {  // buildings
    const double shade = 0.45 + 0.35 * Unit(Hash(block, 1, 9));
    c = {shade, shade * 0.92, shade * 0.85};
    const int wx = static_cast<int>(in_block / (16 * scale)), wy = static_cast<int>((y - top) / (20 * scale));
    const bool window = std::fmod(in_block, 16 * scale) > 6 * scale && std::fmod(y - top, 20 * scale) > 8 * scale;
    if (window) c = Unit(Hash(block * 64 + wx, wy, 17)) > 0.6 ? Rgb{0.95, 0.85, 0.45} : Rgb{0.1, 0.12, 0.16};
  }
  if (y >= street) {  // foreground grass with fine texture
    const double t = ValueNoise(sx, y, 3 * scale, 21) * 0.5 + ValueNoise(sx, y, 11 * scale, 22) * 0.5;
    const double depth = (y - street) / (h - street + 1);
    c = {0.2 + 0.25 * t * depth, 0.4 + 0.35 * t, 0.12 + 0.1 * t};
  }
  return c;
}

Picture GeneratePicture(int width, int height, bool ten_bit, int frame) {
  Picture picture{width, height, ten_bit, {}};
  const double pan = frame * 2.5;
  const double low = ten_bit ? 64 : 16, y_span = ten_bit ? 876 : 219, c_span = ten_bit ? 896 : 224;
  const double mid = ten_bit ? 512 : 128, max = ten_bit ? 1023 : 255;
  for (int p = 0; p < 3; ++p) picture.planes[p].resize(static_cast<size_t>(picture.PlaneWidth(p)) * height);
  auto store = [max](double v) { return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, max))); };
  std::vector<double> y_row(static_cast<size_t>(width)), cb_row(static_cast<size_t>(width)),
      cr_row(static_cast<size_t>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb c = Scene(x, y, width, height, pan);
      c = {std::clamp(c.r, 0.0, 1.0), std::clamp(c.g, 0.0, 1.0), std::clamp(c.b, 0.0, 1.0)};
      // BT.709 luma and colour differences, plus film grain that changes per frame.
      const double luma = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
      const double grain = (Unit(Hash(x, y, 1000u + static_cast<uint32_t>(frame))) - 0.5) * 0.025;
      y_row[static_cast<size_t>(x)] = luma + grain;
      cb_row[static_cast<size_t>(x)] = (c.b - luma) / 1.8556;
      cr_row[static_cast<size_t>(x)] = (c.r - luma) / 1.5748;
    }
    for (int x = 0; x < width; ++x) {
      picture.planes[0][static_cast<size_t>(y) * width + x] = store(low + y_span * y_row[static_cast<size_t>(x)]);
    }
    const int cw = width / 2;
    for (int x = 0; x < cw; ++x) {  // 4:2:2: average horizontal pairs
      const size_t i = static_cast<size_t>(2 * x);
      picture.planes[1][static_cast<size_t>(y) * cw + x] = store(mid + c_span * 0.5 * (cb_row[i] + cb_row[i + 1]));
      picture.planes[2][static_cast<size_t>(y) * cw + x] = store(mid + c_span * 0.5 * (cr_row[i] + cr_row[i + 1]));
    }
  }
  return picture;
}

// Reads the next frame of a raw planar file; false at its end.
bool ReadPicture(std::ifstream& file, int width, int height, bool ten_bit, Picture* picture) {
  *picture = Picture{width, height, ten_bit, {}};
  const int b = ten_bit ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    const size_t samples = static_cast<size_t>(picture->PlaneWidth(p)) * height;
    std::vector<uint8_t> bytes(samples * b);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return false;
    picture->planes[p].resize(samples);
    for (size_t i = 0; i < samples; ++i) {
      picture->planes[p][i] = b == 1 ? bytes[i] : static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Plug-in

struct LibraryCloser {
  void operator()(void* library) const { dlclose(library); }
};

class Handle {
 public:
  Handle() = default;
  explicit Handle(_OruVideoCodecOps ops) : ops_(ops) {}
  ~Handle() {
    if (ops_.handle != nullptr) ops_.free(ops_.handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  const _OruVideoCodecOps& Ops() const { return ops_; }

 private:
  _OruVideoCodecOps ops_{};
};

struct StoredPacket {
  _OruVideoEncodedPacket packet;
  std::vector<uint8_t> payload;
};

struct EncodeState {
  std::vector<StoredPacket> packets;
  Clock::time_point start;
  double first_packet_ms = -1;
};

int32_t OnPacket(const _OruVideoEncodedPacket* packet, void* user) {
  auto& state = *static_cast<EncodeState*>(user);
  if (state.first_packet_ms < 0) state.first_packet_ms = Milliseconds(Clock::now() - state.start);
  state.packets.push_back({*packet, std::vector<uint8_t>(packet->data, packet->data + packet->size)});
  return 0;
}

struct PlanePsnr {
  double psnr[3] = {0, 0, 0};
  int frames = 0;
};

struct DecodeState {
  const Picture* reference = nullptr;
  PlanePsnr result;
};

double Psnr(double sum_sq, size_t samples, double peak) {
  if (sum_sq == 0) return 100.0;
  return 10.0 * std::log10(peak * peak * static_cast<double>(samples) / sum_sq);
}

// The planes are valid during the callback: compare them right here.
int32_t OnFrame(const _OruVideoImageFrame* frame, void* user) {
  auto& state = *static_cast<DecodeState*>(user);
  const Picture& ref = *state.reference;
  const bool ten_bit = frame->pixelFormat == QO_FOURCC_P10L;
  for (int p = 0; p < 3; ++p) {
    const int pw = ref.PlaneWidth(p);
    double sum = 0;
    for (int y = 0; y < ref.height; ++y) {
      const uint8_t* row = frame->plane[p] + static_cast<ptrdiff_t>(y) * frame->stride[p];
      for (int x = 0; x < pw; ++x) {
        const int decoded = ten_bit ? (row[2 * x] | (row[2 * x + 1] << 8)) : row[x];
        const double d = decoded - ref.planes[p][static_cast<size_t>(y) * pw + x];
        sum += d * d;
      }
    }
    state.result.psnr[p] = Psnr(sum, static_cast<size_t>(pw) * ref.height, ref.ten_bit ? 1023 : 255);
  }
  ++state.result.frames;
  return 0;
}

void OnLog(int32_t level, const char* text, int32_t /*length*/) {
  std::fprintf(stderr, "[plug-in %d] %s\n", level, text);
}

_OruVideoCodecParam Param(const Options& o) {
  _OruVideoCodecParam param;
  std::memset(&param, 0, sizeof param);
  param.fourcc = QO_FOURCC_QOVC;
  param.scanMode = o.interlaced ? 1 : 0;
  param.width = static_cast<uint32_t>(o.width);
  param.height = static_cast<uint32_t>(o.height);
  param.frameRateNum = o.rate_num;
  param.frameRateDen = o.rate_den;
  param.bitrateKbps = o.kbps;
  param.pixelFormat = o.ten_bit ? QO_FOURCC_P10L : QO_FOURCC_422P;
  return param;
}

int Run(const Options& o) {
  std::unique_ptr<void, LibraryCloser> library(dlopen(o.plugin.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    std::fprintf(stderr, "cannot load %s: %s\n", o.plugin.c_str(), dlerror());
    return 1;
  }
  const auto set_logging = reinterpret_cast<OruVideoSetLoggingFn>(dlsym(library.get(), "SetLogging"));
  const auto encode_alloc = reinterpret_cast<OruVideoAllocFn>(dlsym(library.get(), "VideoEncodeAlloc"));
  const auto decode_alloc = reinterpret_cast<OruVideoAllocFn>(dlsym(library.get(), "VideoDecodeAlloc"));
  if (!set_logging || !encode_alloc || !decode_alloc) {
    std::fprintf(stderr, "%s lacks the plug-in exports\n", o.plugin.c_str());
    return 1;
  }
  set_logging(&OnLog);

  int status = 0;
  {
    const Handle encoder(encode_alloc(QO_FOURCC_QOVC));
    const Handle decoder(decode_alloc(QO_FOURCC_QOVC));
    const _OruVideoCodecParam param = Param(o);
    if (encoder.Ops().handle == nullptr || decoder.Ops().handle == nullptr) {
      std::fprintf(stderr, "allocation failed\n");
      return 1;
    }
    OruVideoResult r = encoder.Ops().init(encoder.Ops().handle, &param);
    if (r != OruVideoResult::Ok) {
      std::fprintf(stderr, "encoder init failed: %d\n", static_cast<int>(r));
      return 1;
    }
    r = decoder.Ops().init(decoder.Ops().handle, &param);
    if (r != OruVideoResult::Ok) {
      std::fprintf(stderr, "decoder init failed: %d\n", static_cast<int>(r));
      return 1;
    }

    std::ifstream file;
    if (!o.input.empty()) {
      file.open(o.input, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "cannot open %s\n", o.input.c_str());
        return 1;
      }
    }
    std::printf("%s %dx%d%s %s, %u kbit/s at %u/%u fps, %s\n", o.plugin.c_str(), o.width, o.height,
                o.interlaced ? "i" : "p", o.ten_bit ? "10-bit" : "8-bit", o.kbps, o.rate_num, o.rate_den,
                o.input.empty() ? "generated pictures" : o.input.c_str());
    std::printf("%5s %7s %9s %7s %7s %7s %9s %9s %9s\n", "frame", "packets", "bytes", "PSNR-Y", "PSNR-Cb",
                "PSNR-Cr", "1st pkt", "encode", "decode");

    double sum_psnr[3] = {0, 0, 0};
    double sum_encode = 0, sum_decode = 0, sum_first = 0;
    uint64_t total_bytes = 0;
    int done = 0;
    for (int f = 0; f < o.frames; ++f) {
      Picture picture;
      if (o.input.empty()) {
        picture = GeneratePicture(o.width, o.height, o.ten_bit, f);
      } else if (!ReadPicture(file, o.width, o.height, o.ten_bit, &picture)) {
        if (f == 0) {
          std::fprintf(stderr, "%s holds less than one %dx%d frame\n", o.input.c_str(), o.width, o.height);
          return 1;
        }
        break;
      }
      HostPlanes planes = ToHost(picture);
      _OruVideoImageFrame frame;
      std::memset(&frame, 0, sizeof frame);
      frame.info.width = param.width;
      frame.info.height = param.height;
      frame.info.frameId = static_cast<uint64_t>(f) + 1;
      for (int p = 0; p < 3; ++p) {
        frame.plane[p] = planes.bytes[p].data();
        frame.stride[p] = planes.stride[p];
      }
      frame.pixelFormat = param.pixelFormat;

      EncodeState encoded;
      encoded.start = Clock::now();
      r = encoder.Ops().process.encode(encoder.Ops().handle, &frame, &OnPacket, &encoded);
      const double encode_ms = Milliseconds(Clock::now() - encoded.start);
      if (r != OruVideoResult::Ok) {
        std::fprintf(stderr, "frame %d: encode failed: %d\n", f, static_cast<int>(r));
        status = 1;
        break;
      }
      uint64_t bytes = 0;
      for (const StoredPacket& p : encoded.packets) bytes += p.packet.size;

      DecodeState decoded;
      decoded.reference = &picture;
      const Clock::time_point decode_start = Clock::now();
      for (StoredPacket& p : encoded.packets) {
        p.packet.data = p.payload.data();
        r = decoder.Ops().process.decode(decoder.Ops().handle, &p.packet, &OnFrame, &decoded);
        if (r != OruVideoResult::Ok) break;
      }
      const double decode_ms = Milliseconds(Clock::now() - decode_start);
      if (r != OruVideoResult::Ok || decoded.result.frames != 1) {
        std::fprintf(stderr, "frame %d: decode failed: %d (%d frames delivered)\n", f, static_cast<int>(r),
                     decoded.result.frames);
        status = 1;
        break;
      }
      const double* psnr = decoded.result.psnr;
      std::printf("%5d %7zu %9llu %7.2f %7.2f %7.2f %7.2fms %7.2fms %7.2fms\n", f, encoded.packets.size(),
                  static_cast<unsigned long long>(bytes), psnr[0], psnr[1], psnr[2], encoded.first_packet_ms,
                  encode_ms, decode_ms);
      for (int p = 0; p < 3; ++p) sum_psnr[p] += psnr[p];
      sum_encode += encode_ms;
      sum_decode += decode_ms;
      sum_first += encoded.first_packet_ms;
      total_bytes += bytes;
      ++done;
    }
    if (done > 0) {
      const double fps = static_cast<double>(o.rate_num) / std::max<uint32_t>(o.rate_den, 1);
      const double mbps = static_cast<double>(total_bytes) * 8 / done * fps / 1e6;
      std::printf(
          "summary: %d frames, %.0f bytes/frame (%.1f Mbit/s), PSNR Y %.2f Cb %.2f Cr %.2f dB, "
          "first packet %.2f ms, encode %.2f ms, decode %.2f ms per frame\n",
          done, static_cast<double>(total_bytes) / done, mbps, sum_psnr[0] / done, sum_psnr[1] / done,
          sum_psnr[2] / done, sum_first / done, sum_encode / done, sum_decode / done);
    }
  }
  set_logging(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  if (!ParseOptions(argc, argv, &options, &help)) return 2;
  if (help) {
    PrintHelp(argv[0]);
    return 0;
  }
  return Run(options);
}
