// qo_roundtrip: a small host of the plug-in. It loads the library, encodes a
// sequence of 4:2:2 pictures into row packets, decodes the packets back and
// reports per frame the packet count, coded bytes, PSNR and timings.
//
// The pictures are the host helper's slowly panning landscape unless a raw
// planar 4:2:2 file is given. Only the public header and the host helper are
// used. The encode and decode times cover the plug-in's calls alone: the
// callbacks only note the records they get (payloads and planes stay valid
// until the next call on the handle), and the host's own work, copying the
// payloads and comparing the decoded picture, comes after the timed calls.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qo_host.h"
#include "qo_options.h"
#include "qo_picture.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// ---------------------------------------------------------------------------
// Options

struct Options : qo_host::CodingOptions {
  // Kept outside the shared options, which is why main reads --frames itself.
  int frames = 10;
};

void PrintHelp(const char* program) {
  std::printf(
      "Usage: %s [options]\n"
      "Encodes pictures through the plug-in, decodes the packets back and prints\n"
      "per frame: packets, coded bytes, PSNR (Y, Cb, Cr), the time to the first\n"
      "packet and the encode and decode times, which cover the plug-in's calls\n"
      "only, and apart from them the host's check (the PSNR computation).\n\n"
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
      "  --fps NUM[/DEN]  frame rate (default 30000/1001)\n"
      "  --help           this text\n",
      program);
}

// ---------------------------------------------------------------------------
// Callbacks: they note what they get and do nothing else.

struct EncodeState {
  std::vector<_OruVideoEncodedPacket> records;  // payloads still in the encoder's buffer
  Clock::time_point start;
  // Set by the first OnPacket call; it holds no usable time while records is empty.
  Clock::time_point first_packet;
};

int32_t OnPacket(const _OruVideoEncodedPacket* packet, void* user) {
  auto& state = *static_cast<EncodeState*>(user);
  // The clock is read before the record is stored, so the vector's allocation does not count
  // towards the first packet's time.
  if (state.records.empty()) state.first_packet = Clock::now();
  state.records.push_back(*packet);
  return 0;
}

struct DecodeState {
  _OruVideoImageFrame frame{};  // planes in the decoder's buffer
  int frames = 0;
};

int32_t OnFrame(const _OruVideoImageFrame* frame, void* user) {
  auto& state = *static_cast<DecodeState*>(user);
  // A later delivery overwrites an earlier one, so the count below is what tells Run that more
  // than one frame arrived.
  state.frame = *frame;
  ++state.frames;
  return 0;
}

// Sets up the library, encoder and decoder, then sends one picture at a time through encode, copy,
// decode and compare. Returns 0 on success and 1 on failure.
int Run(const Options& o) {
  qo_host::Library library(o.plugin);
  if (!library.Loaded()) {
    std::fprintf(stderr, "cannot load %s: %s\n", o.plugin.c_str(), library.Error().c_str());
    return 1;
  }
  const qo_host::Exports api = qo_host::FindExports(library);
  if (!api.Complete()) {
    std::fprintf(stderr, "%s lacks the plug-in exports\n", o.plugin.c_str());
    return 1;
  }
  api.set_logging(&qo_host::LogToStderr);

  // A frame that fails sets this and leaves the loop, so the summary of the frames already
  // finished is still printed before the error status is returned.
  int status = 0;
  {
    // The inner block ends the life of both handles before logging is switched off below. The
    // library was declared earlier and so outlives them, which matters because their code lives in
    // it.
    const qo_host::Encoder encoder(api.encode_alloc);
    const qo_host::Decoder decoder(api.decode_alloc);
    // Encoder and decoder are initialised from the same parameters, so both work with the same
    // geometry and sample format.
    const _OruVideoCodecParam param = o.Param();
    if (!encoder.Valid() || !decoder.Valid()) {
      std::fprintf(stderr, "allocation failed\n");
      return 1;
    }
    OruVideoResult r = encoder.Init(param);
    if (r != OruVideoResult::Ok) {
      std::fprintf(stderr, "encoder init failed: %d\n", static_cast<int>(r));
      return 1;
    }
    r = decoder.Init(param);
    if (r != OruVideoResult::Ok) {
      std::fprintf(stderr, "decoder init failed: %d\n", static_cast<int>(r));
      return 1;
    }

    // The temporary stream just tests that the file opens and closes again at once, so a wrong
    // path is reported before the table heading.
    if (!o.input.empty() && !std::ifstream(o.input, std::ios::binary)) {
      std::fprintf(stderr, "cannot open %s\n", o.input.c_str());
      return 1;
    }
    std::printf("%s %dx%d%s %s, %u kbit/s at %u/%u fps, %s\n", o.plugin.c_str(), o.width, o.height,
                o.interlaced ? "i" : "p", o.ten_bit ? "10-bit" : "8-bit", o.kbps, o.rate_num,
                o.rate_den, o.input.empty() ? "generated pictures" : o.input.c_str());
    std::printf("%5s %7s %9s %7s %7s %7s %9s %9s %9s %9s\n", "frame", "packets", "bytes", "PSNR-Y",
                "PSNR-Cb", "PSNR-Cr", "1st pkt", "encode", "decode", "check");

    double sum_psnr[3] = {0, 0, 0};
    double sum_encode = 0, sum_decode = 0, sum_first = 0, sum_check = 0;
    uint64_t total_bytes = 0;
    int done = 0;
    for (int f = 0; f < o.frames; ++f) {
      std::optional<qo_host::Picture> input =
          qo_host::InputPicture(qo_host::PictureKind::Landscape, o, f);
      if (!input) {
        // No first picture is an error, but running out later ends the run normally: a file of 6
        // frames with --frames 10 gives 6 rows and status 0.
        if (f == 0) return 1;
        break;
      }
      qo_host::Picture& picture = *input;
      // The record points into picture, which lives until the end of this pass of the loop. Frame
      // ids start at 1.
      const _OruVideoImageFrame frame = picture.Frame(static_cast<uint64_t>(f) + 1);

      EncodeState encoded;
      // Taken before the call and kept in the state, so the first-packet time and the encode time
      // share one starting point.
      encoded.start = Clock::now();
      r = encoder.Encode(frame, &OnPacket, &encoded);
      const Clock::time_point encode_end = Clock::now();
      if (r != OruVideoResult::Ok) {
        std::fprintf(stderr, "frame %d: encode failed: %d\n", f, static_cast<int>(r));
        status = 1;
        break;
      }
      const double encode_ms = Milliseconds(encode_end - encoded.start);
      // Without packets first_packet was not set, and the subtraction would give a meaningless
      // number.
      const double first_packet_ms =
          encoded.records.empty() ? 0 : Milliseconds(encoded.first_packet - encoded.start);
      // The host keeps the packets before its next call on the encoder.
      std::vector<qo_host::StoredPacket> packets;
      uint64_t bytes = 0;
      for (const _OruVideoEncodedPacket& record : encoded.records) {
        // The record alone still points into the encoder's buffer, so the payload bytes are copied
        // with it.
        packets.push_back({record, std::vector<uint8_t>(record.data, record.data + record.size)});
        bytes += record.size;
      }

      DecodeState decoded;
      const Clock::time_point decode_start = Clock::now();
      // Packets go to the decoder in the order they were delivered, and the first error stops the
      // loop with its code in r.
      for (const qo_host::StoredPacket& p : packets) {
        r = decoder.Decode(p.Record(), &OnFrame, &decoded);
        if (r != OruVideoResult::Ok) break;
      }
      const double decode_ms = Milliseconds(Clock::now() - decode_start);
      // If the encoder delivered no packets, r is still Ok from encoding; the frame count of 0
      // then catches the failure.
      if (r != OruVideoResult::Ok || decoded.frames != 1) {
        std::fprintf(stderr, "frame %d: decode failed: %d (%d frames delivered)\n", f,
                     static_cast<int>(r), decoded.frames);
        status = 1;
        break;
      }
      // The planes are the decoder's until its next call: compare them now.
      const Clock::time_point check_start = Clock::now();
      const qo_host::Psnr quality = qo_host::CompareFrame(picture, decoded.frame);
      const double check_ms = Milliseconds(Clock::now() - check_start);
      const double psnr[3] = {quality.y, quality.cb, quality.cr};
      std::printf("%5d %7zu %9llu %7.2f %7.2f %7.2f %7.2fms %7.2fms %7.2fms %7.2fms\n", f,
                  packets.size(), static_cast<unsigned long long>(bytes), psnr[0], psnr[1], psnr[2],
                  first_packet_ms, encode_ms, decode_ms, check_ms);
      // Reached after a successful comparison, so the sums and done cover the same frames. The
      // PSNR averages are means of the per-frame dB values.
      for (int p = 0; p < 3; ++p) sum_psnr[p] += psnr[p];
      sum_encode += encode_ms;
      sum_decode += decode_ms;
      sum_first += first_packet_ms;
      sum_check += check_ms;
      total_bytes += bytes;
      ++done;
    }
    // Guards the divisions by done when the first frame fails.
    if (done > 0) {
      const double fps = static_cast<double>(o.rate_num) / std::max<uint32_t>(o.rate_den, 1);
      // Average bits per frame times the frame rate: 600000 bytes at 30000/1001 fps give about
      // 143.9 Mbit/s. The cast to double comes first, so the multiplication by 8 is not done in
      // integers.
      const double mbps = static_cast<double>(total_bytes) * 8 / done * fps / 1e6;
      std::printf(
          "summary: %d frames, %.0f bytes/frame (%.1f Mbit/s), PSNR Y %.2f Cb %.2f Cr %.2f dB, "
          "first packet %.2f ms, encode %.2f ms, decode %.2f ms per frame (plug-in calls only); "
          "check %.2f ms per frame\n",
          done, static_cast<double>(total_bytes) / done, mbps, sum_psnr[0] / done,
          sum_psnr[1] / done, sum_psnr[2] / done, sum_first / done, sum_encode / done,
          sum_decode / done, sum_check / done);
    }
  }
  // Detaches the log callback while the library is still loaded; the library object is destroyed
  // when the function returns.
  api.set_logging(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Gets the arguments the shared reader does not know. The capture is by reference so that the
  // frame count lands in the options passed to Run.
  const auto own = [&options](qo_host::ArgReader& args) {
    if (args.Arg() != "--frames") return args.Unknown();
    return args.Number(1, 16384, &options.frames);
  };
  const qo_host::CommandLine line =
      qo_host::ReadCommandLine(argc, argv, &options, QO_DEFAULT_PLUGIN_RELPATH, own);
  // Exit status 2 marks a bad command line, which the reader has already reported, and keeps it
  // apart from the 1 of a failed run.
  if (line == qo_host::CommandLine::Bad) return 2;
  if (line == qo_host::CommandLine::Help) {
    PrintHelp(argv[0]);
    return 0;
  }
  return Run(options);
}
