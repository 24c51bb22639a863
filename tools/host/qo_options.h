#pragma once
// The command line of the host programs: the options they share (the plug-in,
// the input pictures and the coding parameters) and a reader for their own.
// Problems are reported on stderr.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QoCodecPlugin.h"
#include "qo_picture.h"

namespace qo_host {

// Decimal digits only, at most 12 of them, from lo to hi.
bool ParseNumber(std::string_view text, long long lo, long long hi, long long* value);

// Walks a command line's arguments.
class ArgReader {
 public:
  ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Moves to the next argument; false after the last.
  bool Next() { return ++i_ < argc_; }
  std::string_view Arg() const { return argv_[i_]; }
  // Takes the current option's value.
  bool Value(std::string_view* value);
  // Takes the current option's value as a number from lo to hi.
  template <class T>
  bool Number(long long lo, long long hi, T* out) {
    long long n = 0;
    if (!TakeNumber(lo, hi, &n)) return false;
    *out = static_cast<T>(n);
    return true;
  }
  // Reports the current argument as unknown; returns false.
  bool Unknown() const;

 private:
  bool TakeNumber(long long lo, long long hi, long long* value);

  int argc_;
  char** argv_;
  int i_ = 0;
};

struct CodingOptions {
  std::string plugin;  // library path; default: the one in the build tree
  std::string input;   // raw planar 4:2:2 file; empty: generated pictures
  int width = 1920;
  int height = 1080;
  bool ten_bit = false;
  bool interlaced = false;
  uint32_t kbps = 145000;
  uint32_t rate_num = 30000;
  uint32_t rate_den = 1001;

  uint32_t PixelFormat() const { return ten_bit ? QO_FOURCC_P10L : QO_FOURCC_422P; }
  _OruVideoCodecParam Param() const;
};

enum class CommandLine { Run, Help, Bad };

// Reads a whole command line: --help, the shared options (--plugin, --input,
// --width, --height, --10bit, --interlaced, --bitrate, --fps), and every other
// argument through `own`, which takes it or returns false after a message
// (ArgReader::Unknown for one it does not know). Then checks the options
// together and fills in the default plug-in, `default_plugin` relative to the
// program.
CommandLine ReadCommandLine(int argc, char** argv, CodingOptions* options,
                            const std::string& default_plugin,
                            const std::function<bool(ArgReader&)>& own);

// Input picture `index`, unpadded: a frame of the --input file, or else
// picture `index` of the kind's sequence. Empty where the file holds no such
// frame (said on stderr for the first).
std::optional<Picture> InputPicture(PictureKind kind, const CodingOptions& options, int index);

}  // namespace qo_host
