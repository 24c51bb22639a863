// qo_bench: whole-codec benchmark. Drives the plug-in through its three
// exports exactly as a host does (by default the built shared library, loaded
// with dlopen) and reports throughput, CPU time, coded size, PSNR and the two
// latencies that matter to a live pipeline:
//   - first packet: from the encode call to the first packet callback;
//   - last row to frame: from the decode call that hands over a frame's last
//     row to the frame callback, with rows arriving at the pace of a live
//     stream.
// Throughput figures are the median of several timed runs after a warm-up.
// --scalar forces the scalar kernels; the mask that does so is internal to the
// library, so that mode (and --static) uses the copy linked into this program.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QoCodecPlugin.h"
#include "cpu.h"
#include "qo_host.h"
#include "qo_options.h"
#include "qo_picture.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Counts the CPU time of all threads in the process, codec workers included, so a difference can
// exceed the wall time: four threads busy for 10 ms add 40 ms.
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Resident memory of this process in bytes (0 when it cannot be read).
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  // The file gives counts in pages, total size first and resident size second; 25600 resident
  // pages of 4096 bytes are 104857600 bytes.
  long long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// ---------------------------------------------------------------------------
// Options

struct Options : qo_host::CodingOptions {
  std::string json;
  bool scalar = false;
  bool use_static = false;
  int frames = 120;  // per timed run
  int runs = 5;
  int warmup = 20;
  int pictures = 4;  // distinct input pictures, used in turn
  int latency_frames = 60;
  double pace_fps = 60.0;  // frame rate at which rows arrive for the latency runs
};

// The defaults quoted in the text are written by hand and must be kept in step with the
// initialisers in Options.
void PrintHelp(const char* program) {
  std::printf(
      "Usage: %s [options]\n"
      "Encodes and decodes through the plug-in exports and reports frames/s, CPU\n"
      "time, coded size, PSNR and latencies (table on stdout, JSON with --json).\n\n"
      "  --plugin PATH      plug-in library (default: the one in this build tree)\n"
      "  --static           use the plug-in linked into this program, not dlopen\n"
      "  --scalar           force the scalar kernels (implies --static)\n"
      "  --width W          picture width (default 1920)\n"
      "  --height H         picture height (default 1080)\n"
      "  --10bit            10-bit samples (p10l)\n"
      "  --interlaced       code as two fields\n"
      "  --bitrate KBPS     target bit rate in kbit/s (default 145000)\n"
      "  --fps NUM[/DEN]    frame rate for the bit budget (default 30000/1001)\n"
      "  --input FILE       raw planar 4:2:2 frames (Y, Cb, Cr; bytes, or LE words\n"
      "                     with --10bit); default: built-in photograph-like picture\n"
      "  --pictures N       distinct pictures cycled through (default 4)\n"
      "  --frames N         frames per timed run (default 120)\n"
      "  --runs N           timed runs; the median is reported (default 5)\n"
      "  --warmup N         frames before timing (default 20)\n"
      "  --latency-frames N frames of the paced latency runs (default 60)\n"
      "  --pace FPS         stream rate of the latency runs (default 60)\n"
      "  --json PATH        also write the results as JSON ('-' for stdout)\n"
      "  --smoke            a short run (CI)\n",
      program);
}

// The benchmark's own options.
bool ReadOption(qo_host::ArgReader& args, Options* o) {
  const std::string_view arg = args.Arg();
  std::string_view v;
  if (arg == "--scalar") {
    o->scalar = true;
    o->use_static = true;
  } else if (arg == "--static") {
    o->use_static = true;
  } else if (arg == "--smoke") {
    // Overwrites the counts at the moment the option is read: with options read left to right,
    // --smoke --frames 30 runs 30 frames, while --frames 30 --smoke runs 8.
    o->frames = 8;
    o->runs = 2;
    o->warmup = 2;
    o->pictures = 2;
    o->latency_frames = 4;
  } else if (arg == "--json") {
    if (!args.Value(&v)) return false;
    o->json = std::string(v);
  } else if (arg == "--frames") {
    // The lower limit of 1 matters, because frames and runs end up in divisors. Warm-up and
    // latency frames may be 0, which merely leaves their loops empty.
    return args.Number(1, 100000, &o->frames);
  } else if (arg == "--runs") {
    return args.Number(1, 1000, &o->runs);
  } else if (arg == "--warmup") {
    return args.Number(0, 100000, &o->warmup);
  } else if (arg == "--pictures") {
    return args.Number(1, 64, &o->pictures);
  } else if (arg == "--latency-frames") {
    return args.Number(0, 100000, &o->latency_frames);
  } else if (arg == "--pace") {
    // Number writes an int, so the value goes through a temporary; the minimum of 1 keeps the
    // period 1 / pace_fps finite.
    int pace = 0;
    if (!args.Number(1, 1000, &pace)) return false;
    o->pace_fps = pace;
  } else {
    return args.Unknown();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Statistics

struct Stats {
  double median = 0, min = 0, max = 0, p99 = 0;
  size_t count = 0;
};

// Takes a copy because it sorts. An empty set gives zeros with count 0, so only count tells
// missing data from measured zeros.
Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.count = v.size();
  s.min = v.front();
  s.max = v.back();
  const size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  // Nearest rank: 150 samples give ceil(148.5) - 1 = 148, the second largest, while 5 samples give
  // index 4, so p99 then equals max.
  s.p99 = v[std::min(n - 1, static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1)];
  return s;
}

// ---------------------------------------------------------------------------
// The plug-in

// --- encode callbacks

struct EncodeProbe {
  // One probe covers one encode call: the caller sets start, and OnPacket fills in the time of the
  // first packet and the totals.
  Clock::time_point start;
  Clock::time_point first;
  bool have_first = false;
  uint64_t bytes = 0;
  int packets = 0;
  std::vector<std::vector<uint8_t>>* keep = nullptr;  // payloads, when capturing
};

int32_t OnPacket(const _OruVideoEncodedPacket* packet, void* user) {
  auto& probe = *static_cast<EncodeProbe*>(user);
  if (!probe.have_first) {
    // The clock is read only for the first packet and before its payload is copied, so capturing
    // does not distort the latency.
    probe.first = Clock::now();
    probe.have_first = true;
  }
  probe.bytes += packet->size;
  ++probe.packets;
  // Copied so that the payload outlives the callback.
  if (probe.keep) probe.keep->emplace_back(packet->data, packet->data + packet->size);
  return 0;
}

// --- decode callbacks

struct DecodeProbe {
  int frames = 0;
  Clock::time_point delivered;
  const qo_host::Picture* reference = nullptr;  // PSNR against it when set
  qo_host::Psnr psnr;
};

int32_t OnFrame(const _OruVideoImageFrame* frame, void* user) {
  auto& probe = *static_cast<DecodeProbe*>(user);
  // The time is taken first, because the PSNR comparison below would otherwise count as decoder
  // latency. Timed runs leave reference null and skip the comparison.
  probe.delivered = Clock::now();
  ++probe.frames;
  if (probe.reference) probe.psnr = qo_host::CompareFrame(*probe.reference, *frame);
  return 0;
}

// The data pointer of each packet refers to the matching element of rows, so rows must not be
// changed once the packets are built.
struct CodedFrame {
  std::vector<std::vector<uint8_t>> rows;
  std::vector<_OruVideoEncodedPacket> packets;  // header, index and size of each row
};

// ---------------------------------------------------------------------------
// Machine

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      // Skips the colon and the blank after it. The first processor listed stands for the whole
      // machine.
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    // Quotes and backslashes get a backslash; control characters are dropped. The cast keeps bytes
    // from 0x80 up, which a signed char would make negative and so discard.
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The measurements

struct Results {
  Stats encode_fps, encode_cpu_ms, decode_fps, decode_cpu_ms;
  Stats first_packet_ms;        // back-to-back encoding
  Stats first_packet_paced_ms;  // one frame per 1/pace s
  Stats last_row_ms;            // rows paced
  double bytes_per_frame = 0;
  double target_bytes = 0;
  double psnr[3] = {0, 0, 0};
  int rows_per_frame = 0;
  // Resident memory of a fresh encoder and decoder pair above the host's own:
  // after both inits, and after kResidentFrames frames through the pair.
  double pair_init_mb = 0;
  // Measured from the same base as pair_init_mb, so it includes that figure and is not to be added
  // to it.
  double pair_frames_mb = 0;
};

constexpr int kResidentFrames = 10;

// Encoder packets go straight to the decoder, as in a host that loops back.
struct LoopBack {
  const qo_host::Decoder* decoder = nullptr;
  int frames = 0;
  bool failed = false;
};

int32_t CountFrame(const _OruVideoImageFrame*, void* user) {
  ++static_cast<LoopBack*>(user)->frames;
  return 0;
}

// Runs inside the encoder's callback and decodes at once, passing the same LoopBack on to
// CountFrame. A failure is only recorded here; MeasurePairResident looks at the flag after the
// last frame.
int32_t ForwardPacket(const _OruVideoEncodedPacket* packet, void* user) {
  auto& loop = *static_cast<LoopBack*>(user);
  if (loop.decoder->Decode(*packet, &CountFrame, &loop) != OruVideoResult::Ok) loop.failed = true;
  return 0;
}

// Resident growth of one encoder and decoder pair, in MB (10^6 bytes), the
// host's pictures already made. False when the pair cannot code the pictures.
bool MeasurePairResident(const Options& o, const qo_host::Exports& api,
                         std::vector<qo_host::Picture>& pictures, Results* r) {
  // Read before this pair is allocated, so the allocation counts towards both figures.
  const int64_t base = ResidentBytes();
  const _OruVideoCodecParam param = o.Param();
  const qo_host::Encoder encoder(api.encode_alloc);
  const qo_host::Decoder decoder(api.decode_alloc);
  if (!encoder.Valid() || !decoder.Valid() || encoder.Init(param) != OruVideoResult::Ok ||
      decoder.Init(param) != OruVideoResult::Ok) {
    return false;
  }
  r->pair_init_mb = static_cast<double>(ResidentBytes() - base) / 1e6;
  LoopBack loop;
  loop.decoder = &decoder;
  for (int f = 0; f < kResidentFrames; ++f) {
    const _OruVideoImageFrame frame =
        pictures[static_cast<size_t>(f) % pictures.size()].Frame(static_cast<uint64_t>(f) + 1);
    if (encoder.Encode(frame, &ForwardPacket, &loop) != OruVideoResult::Ok) {
      return false;
    }
  }
  // The number of frames delivered must match the number encoded; otherwise the memory figure
  // would describe a pair that did not do the whole work.
  if (loop.failed || loop.frames != kResidentFrames) return false;
  r->pair_frames_mb = static_cast<double>(ResidentBytes() - base) / 1e6;
  return true;
}

// The stages depend on their order: load pictures, measure memory with a separate pair, warm up
// and time the encoder, capture coded frames, check their quality, time the decoder, then measure
// paced latency and report. One encoder and one decoder serve all stages after the memory run, so
// the state of the rate control carries over from one to the next. Returns 1 at the first failure
// it detects, otherwise 0.
int Run(const Options& o, const qo_host::Exports& api, const std::string& source) {
  const _OruVideoCodecParam param = o.Param();
  const qo_host::Encoder encoder(api.encode_alloc);
  const qo_host::Decoder decoder(api.decode_alloc);
  if (!encoder.Valid() || !decoder.Valid()) {
    std::fprintf(stderr, "allocation failed\n");
    return 1;
  }
  // Input pictures.
  std::vector<qo_host::Picture> pictures;
  for (int i = 0; i < o.pictures; ++i) {
    std::optional<qo_host::Picture> picture =
        qo_host::InputPicture(qo_host::PictureKind::Photo, o, i);
    if (!picture) {
      // Only a missing first picture is fatal. If a later one cannot be had, the list ends there:
      // two obtained out of four give k = 2. So k is at least 1 where it is used as a modulus.
      if (i == 0) return 1;
      break;
    }
    pictures.push_back(std::move(*picture));
  }
  const size_t k = pictures.size();

  Results r;
  // First, before the timed pair holds any memory.
  if (!MeasurePairResident(o, api, pictures, &r)) {
    std::fprintf(stderr, "resident run failed\n");
    return 1;
  }
  if (encoder.Init(param) != OruVideoResult::Ok || decoder.Init(param) != OruVideoResult::Ok) {
    std::fprintf(stderr, "init failed (geometry, format or bit rate not supported)\n");
    return 1;
  }
  // One counter serves encoding and decoding, so a coded frame that is replayed reaches the
  // decoder under a new identifier each time.
  uint64_t frame_id = 1;
  auto encode = [&](qo_host::Picture& pic, EncodeProbe& probe) {
    const _OruVideoImageFrame frame = pic.Frame(frame_id++);
    // The descriptor is made before the clock starts. The probe is a local of the caller and is
    // read as soon as the call returns, so the callbacks must have finished by then.
    probe.start = Clock::now();
    return encoder.Encode(frame, &OnPacket, &probe) == OruVideoResult::Ok;
  };

  // kbit/s times 125 is bytes per second; 145000 * 125 * 1001 / 30000 is about 604771 bytes per
  // frame. The cast comes first so that the products are formed in double.
  r.target_bytes = static_cast<double>(o.kbps) * 125.0 * o.rate_den / o.rate_num;

  // Warm-up: rate control settles, caches and pages are hot.
  for (int f = 0; f < o.warmup; ++f) {
    EncodeProbe probe;
    if (!encode(pictures[static_cast<size_t>(f) % k], probe)) {
      std::fprintf(stderr, "encode failed\n");
      return 1;
    }
  }

  // Timed encoding, back to back.
  std::vector<double> fps, cpu, first;
  uint64_t timed_bytes = 0, timed_frames = 0;
  for (int run = 0; run < o.runs; ++run) {
    const double cpu0 = ProcessCpuMs();
    const Clock::time_point t0 = Clock::now();
    for (int f = 0; f < o.frames; ++f) {
      EncodeProbe probe;
      if (!encode(pictures[static_cast<size_t>(f) % k], probe)) {
        std::fprintf(stderr, "encode failed\n");
        return 1;
      }
      first.push_back(Ms(probe.first - probe.start));
      timed_bytes += probe.bytes;
      ++timed_frames;
      r.rows_per_frame = probe.packets;
    }
    const double wall = Ms(Clock::now() - t0);
    // 120 frames in 400 ms give 300 frames/s. A run adds one value to fps and one to cpu, while
    // first collects one per frame.
    fps.push_back(1000.0 * o.frames / wall);
    cpu.push_back((ProcessCpuMs() - cpu0) / o.frames);
  }
  r.encode_fps = Summarise(fps);
  r.encode_cpu_ms = Summarise(cpu);
  r.first_packet_ms = Summarise(first);
  r.bytes_per_frame = static_cast<double>(timed_bytes) / static_cast<double>(timed_frames);

  // The coded frames the decoder runs on, one per picture, in the rate
  // control's steady state.
  std::vector<CodedFrame> coded(k);
  for (size_t i = 0; i < k; ++i) {
    EncodeProbe probe;
    // Payloads are captured here, outside the timed runs, so that copying them does not slow those
    // runs.
    probe.keep = &coded[i].rows;
    encode(pictures[i], probe);
  }
  // Packets as the encoder emits them, rebuilt from the rows: every row its
  // index and the row count; the frame identifier is set when fed.
  for (CodedFrame& c : coded) {
    for (size_t i = 0; i < c.rows.size(); ++i) {
      _OruVideoEncodedPacket p;
      // Clears the fields that are not set below.
      std::memset(&p, 0, sizeof p);
      p.info.width = param.width;
      p.info.height = param.height;
      p.info.packetFlag = 1;
      p.size = c.rows[i].size();
      // Points into coded, whose rows are not changed again, so the packets stay valid to the end
      // of Run.
      p.data = c.rows[i].data();
      // Rounds up to whole rows of 16 lines: (1080 + 15) >> 4 is 68.
      p.totalSlices = static_cast<uint16_t>((param.height + 15) >> 4);
      p.firstSlice = static_cast<uint16_t>(i);
      p.sliceCount = 1;
      p.pixelFormat = param.pixelFormat;
      c.packets.push_back(p);
    }
  }
  auto decode_frame = [&](CodedFrame& c, DecodeProbe& probe) {
    const uint64_t id = frame_id++;
    for (_OruVideoEncodedPacket& p : c.packets) {
      // All packets of a frame carry the same identifier. They are patched in place, so no packet
      // list is built while timing. The first failure abandons the rest of the frame.
      p.info.frameId = id;
      if (decoder.Decode(p, &OnFrame, &probe) != OruVideoResult::Ok) return false;
    }
    return true;
  };

  // Quality: each coded picture against its source.
  double psnr_sum[3] = {0, 0, 0};
  for (size_t i = 0; i < k; ++i) {
    DecodeProbe probe;
    probe.reference = &pictures[i];
    // Ok from the decode calls is not enough: exactly one frame must have come out, or there would
    // be no PSNR to add.
    if (!decode_frame(coded[i], probe) || probe.frames != 1) {
      std::fprintf(stderr, "decode failed\n");
      return 1;
    }
    // The sums are of decibel values, so the reported figure is the mean of the pictures' PSNR,
    // not the PSNR of their mean error.
    psnr_sum[0] += probe.psnr.y;
    psnr_sum[1] += probe.psnr.cb;
    psnr_sum[2] += probe.psnr.cr;
  }
  for (int p = 0; p < 3; ++p) r.psnr[p] = psnr_sum[p] / static_cast<double>(k);

  // Timed decoding, packets handed over back to back.
  for (int f = 0; f < o.warmup; ++f) {
    DecodeProbe probe;
    decode_frame(coded[static_cast<size_t>(f) % k], probe);
  }
  // Summarise worked on copies and the encode results are stored, so the vectors can be reused.
  fps.clear();
  cpu.clear();
  for (int run = 0; run < o.runs; ++run) {
    // One probe for the whole run, so that its frame count adds up over the run.
    DecodeProbe probe;
    const double cpu0 = ProcessCpuMs();
    const Clock::time_point t0 = Clock::now();
    for (int f = 0; f < o.frames; ++f) {
      if (!decode_frame(coded[static_cast<size_t>(f) % k], probe)) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
      }
    }
    const double wall = Ms(Clock::now() - t0);
    // Catches frames that went missing although the decode calls returned Ok; without this a run
    // that lost frames would look fast.
    if (probe.frames != o.frames) {
      std::fprintf(stderr, "decoder delivered %d of %d frames\n", probe.frames, o.frames);
      return 1;
    }
    fps.push_back(1000.0 * o.frames / wall);
    cpu.push_back((ProcessCpuMs() - cpu0) / o.frames);
  }
  r.decode_fps = Summarise(fps);
  r.decode_cpu_ms = Summarise(cpu);

  // Latency at the pace of a live stream: one picture every 1/pace s to the
  // encoder (its workers idle in between), and each frame's rows spread
  // evenly over 1/pace s to the decoder.
  const auto frame_period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.pace_fps));
  std::vector<double> paced_first, last_row;
  Clock::time_point next = Clock::now();
  for (int f = 0; f < o.latency_frames; ++f) {
    std::this_thread::sleep_until(next);
    // Deadlines advance by a fixed period from the start, not from the end of the last encode, so
    // delays do not add up. After a late frame, sleep_until returns at once until the schedule is
    // met again.
    next += frame_period;
    EncodeProbe probe;
    encode(pictures[static_cast<size_t>(f) % k], probe);
    paced_first.push_back(Ms(probe.first - probe.start));
  }
  for (int f = 0; f < o.latency_frames; ++f) {
    CodedFrame& c = coded[static_cast<size_t>(f) % k];
    const uint64_t id = frame_id++;
    // At 60 fps and 68 rows this is 16.67 ms / 68, about 0.245 ms. The packet list must not be
    // empty.
    const auto row_period = frame_period / static_cast<int>(c.packets.size());
    DecodeProbe probe;
    Clock::time_point last_call;
    const Clock::time_point base = Clock::now();
    for (size_t i = 0; i < c.packets.size(); ++i) {
      // Row i is due i periods after base, so a late wake-up does not shift the rows that follow.
      std::this_thread::sleep_until(base + row_period * static_cast<int>(i));
      c.packets[i].info.frameId = id;
      // Overwritten for each row; after the loop it holds the time of the call for the last one.
      last_call = Clock::now();
      decoder.Decode(c.packets[i], &OnFrame, &probe);
    }
    // A frame that did not come out exactly once gives no sample, so count in the statistics can
    // be below the number of latency frames.
    if (probe.frames == 1) last_row.push_back(Ms(probe.delivered - last_call));
  }
  r.first_packet_paced_ms = Summarise(paced_first);
  r.last_row_ms = Summarise(last_row);

  // Report.
  const std::string kernels =
      o.scalar || !(qo::DetectedCpuFlags() & qo::kCpuAvx2) ? "scalar" : "avx2";
  const int hw = static_cast<int>(std::thread::hardware_concurrency());
  // The worker counts are worked out here from the settings, not asked of the plug-in, so they
  // must follow the codec's own rule. 1080 lines give 1080 >> 8 = 4 and 2160 lines give 8, before
  // the limits for processors and interlacing.
  int enc_workers = std::max(static_cast<int>(std::max(o.height >> 8, 1)), 2);
  enc_workers = std::min(enc_workers, hw);
  if (o.interlaced && o.height <= 1080) enc_workers = std::min(enc_workers, 4);
  const int dec_workers = std::min(4, hw);
  const std::string cpu_model = CpuModel();
  const std::string picture = o.input.empty() ? "built-in photograph-like picture" : o.input;
  char geometry[64];
  std::snprintf(geometry, sizeof geometry, "%dx%d%s %s", o.width, o.height,
                o.interlaced ? "i" : "p", o.ten_bit ? "10-bit" : "8-bit");

  std::printf("qo_bench %s, %u kbit/s at %u/%u fps, %s (%zu distinct)\n", geometry, o.kbps,
              o.rate_num, o.rate_den, picture.c_str(), k);
  std::printf("plug-in: %s; kernels: %s\n", source.c_str(), kernels.c_str());
  std::printf("machine: %s, %d logical processors; workers: encoder %d, decoder %d\n",
              cpu_model.c_str(), hw, enc_workers, dec_workers);
  std::printf(
      "runs: %d x %d frames after %d warm-up frames; latency: %d frames paced at %.0f fps\n\n",
      o.runs, o.frames, o.warmup, o.latency_frames, o.pace_fps);
  std::printf("%-36s %10s %10s %10s\n", "", "median", "min", "max");
  // Formats in two steps because the precision differs from line to line while the column width
  // stays at 10.
  const auto line = [](const char* name, const Stats& s, const char* fmt) {
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, fmt, s.median);
    std::snprintf(b, sizeof b, fmt, s.min);
    std::snprintf(c, sizeof c, fmt, s.max);
    std::printf("%-36s %10s %10s %10s\n", name, a, b, c);
  };
  line("encode frames/s", r.encode_fps, "%.1f");
  line("encode CPU ms/frame", r.encode_cpu_ms, "%.2f");
  line("decode frames/s", r.decode_fps, "%.1f");
  line("decode CPU ms/frame", r.decode_cpu_ms, "%.2f");
  line("first packet ms (back to back)", r.first_packet_ms, "%.3f");
  line("first packet ms (paced)", r.first_packet_paced_ms, "%.3f");
  line("last row to frame ms (rows paced)", r.last_row_ms, "%.3f");
  std::printf("\ncoded bytes/frame: %.0f (target %.0f, %.1f%%), %d rows per frame\n",
              r.bytes_per_frame, r.target_bytes, 100.0 * r.bytes_per_frame / r.target_bytes,
              r.rows_per_frame);
  std::printf("PSNR: Y %.2f dB, Cb %.2f dB, Cr %.2f dB\n", r.psnr[0], r.psnr[1], r.psnr[2]);
  std::printf(
      "resident MB, encoder + decoder pair above the host: %.1f after init, %.1f after %d frames\n",
      r.pair_init_mb, r.pair_frames_mb, kResidentFrames);

  if (!o.json.empty()) {
    std::FILE* out = o.json == "-" ? stdout : std::fopen(o.json.c_str(), "w");
    if (out == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", o.json.c_str());
      return 1;
    }
    // The caller says whether a comma follows, because JSON allows none after the last member.
    // Every call below passes true, since the sizes, PSNR and memory figures still come after.
    const auto stats = [&](const char* name, const Stats& s, bool comma) {
      std::fprintf(out,
                   "    \"%s\": {\"median\": %.4f, \"min\": %.4f, \"max\": %.4f, \"p99\": %.4f, "
                   "\"count\": %zu}%s\n",
                   name, s.median, s.min, s.max, s.p99, s.count, comma ? "," : "");
    };
    std::fprintf(out, "{\n");
    std::fprintf(
        out,
        "  \"config\": {\"width\": %d, \"height\": %d, \"interlaced\": %s, \"ten_bit\": %s, "
        "\"kbps\": %u, \"fps_num\": %u, \"fps_den\": %u, \"input\": \"%s\", \"pictures\": %zu, "
        "\"frames\": %d, \"runs\": %d, \"warmup\": %d, \"latency_frames\": %d, \"pace_fps\": "
        "%.3f},\n",
        o.width, o.height, o.interlaced ? "true" : "false", o.ten_bit ? "true" : "false", o.kbps,
        o.rate_num, o.rate_den, JsonEscape(picture).c_str(), k, o.frames, o.runs, o.warmup,
        o.latency_frames, o.pace_fps);
    std::fprintf(out, "  \"machine\": {\"cpu\": \"%s\", \"logical_processors\": %d},\n",
                 JsonEscape(cpu_model).c_str(), hw);
    std::fprintf(out,
                 "  \"plugin\": \"%s\", \"kernels\": \"%s\", \"encoder_workers\": %d, "
                 "\"decoder_workers\": %d,\n",
                 JsonEscape(source).c_str(), kernels.c_str(), enc_workers, dec_workers);
    std::fprintf(out, "  \"results\": {\n");
    stats("encode_fps", r.encode_fps, true);
    stats("encode_cpu_ms_per_frame", r.encode_cpu_ms, true);
    stats("decode_fps", r.decode_fps, true);
    stats("decode_cpu_ms_per_frame", r.decode_cpu_ms, true);
    stats("first_packet_ms", r.first_packet_ms, true);
    stats("first_packet_paced_ms", r.first_packet_paced_ms, true);
    stats("last_row_to_frame_ms", r.last_row_ms, true);
    std::fprintf(out,
                 "    \"coded_bytes_per_frame\": %.1f, \"target_bytes_per_frame\": %.1f, "
                 "\"rows_per_frame\": %d,\n",
                 r.bytes_per_frame, r.target_bytes, r.rows_per_frame);
    std::fprintf(out, "    \"psnr_db\": {\"y\": %.3f, \"cb\": %.3f, \"cr\": %.3f},\n", r.psnr[0],
                 r.psnr[1], r.psnr[2]);
    std::fprintf(out,
                 "    \"pair_resident_mb\": {\"after_init\": %.2f, \"after_frames\": %.2f, "
                 "\"frames\": %d}\n",
                 r.pair_init_mb, r.pair_frames_mb, kResidentFrames);
    std::fprintf(out, "  }\n}\n");
    // With '-' the JSON shares stdout with the table, and that stream must stay open.
    if (out != stdout) std::fclose(out);
  }
  return 0;
}

}  // namespace

// The exit status is 2 for a bad command line, 1 when the plug-in cannot be used or Run fails, and
// 0 otherwise, help included.
int main(int argc, char** argv) {
  Options o;
  const qo_host::CommandLine line =
      qo_host::ReadCommandLine(argc, argv, &o, QO_DEFAULT_PLUGIN_RELPATH,
                               [&o](qo_host::ArgReader& args) { return ReadOption(args, &o); });
  if (line == qo_host::CommandLine::Bad) return 2;
  if (line == qo_host::CommandLine::Help) {
    PrintHelp(argv[0]);
    return 0;
  }

  qo_host::Exports api;
  // Declared at this level so that the library stays loaded while api holds pointers into it; the
  // codec objects in Run are gone before it is released.
  std::unique_ptr<qo_host::Library> library;
  std::string source;
  if (o.use_static) {
    // The copy linked into this program: the only way to reach the internal
    // CPU mask.
    if (o.scalar) qo::SetCpuFlagsMask(0);
    // Fills the same structure as FindExports does, so Run does not depend on which copy it
    // drives.
    api = {&SetLogging, &VideoEncodeAlloc, &VideoDecodeAlloc};
    source = "linked into qo_bench";
  } else {
    library = std::make_unique<qo_host::Library>(o.plugin);
    if (!library->Loaded()) {
      std::fprintf(stderr, "cannot load %s: %s\n", o.plugin.c_str(), library->Error().c_str());
      return 1;
    }
    api = qo_host::FindExports(*library);
    if (!api.Complete()) {
      std::fprintf(stderr, "%s lacks the plug-in exports\n", o.plugin.c_str());
      return 1;
    }
    source = o.plugin;
  }
  // The handler is set before the first codec object is made and removed after Run, while the
  // library is still loaded.
  api.set_logging(&qo_host::LogToStderr);
  const int status = Run(o, api, source);
  api.set_logging(nullptr);
  return status;
}
