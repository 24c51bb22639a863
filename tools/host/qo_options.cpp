/*
 * Turns a command line into coding options, and those into codec parameters and input pictures.
 * ReadCommandLine passes one ArgReader first to the shared options and then, for an argument they
 * do not know, to the caller's own parser; taking a value moves that reader on for both. Errors
 * found here are printed on the spot and handed back as results, so the caller decides how to
 * exit.
 */
#include "qo_options.h"

#include <cstdio>

#include "qo_host.h"

namespace qo_host {

bool ParseNumber(std::string_view text, long long lo, long long hi, long long* value) {
  // Twelve digits at most keep v below 10^12, so the sum cannot overflow. Signs and spaces are
  // refused by the digit test, and *value is written only on success.
  if (text.empty() || text.size() > 12) return false;
  long long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *value = v;
  return true;
}

bool ArgReader::Value(std::string_view* value) {
  if (i_ + 1 >= argc_) {
    std::fprintf(stderr, "%s needs a value\n", argv_[i_]);
    return false;
  }
  *value = argv_[++i_];
  return true;
}

bool ArgReader::TakeNumber(long long lo, long long hi, long long* value) {
  // Saved first, because Value() moves the reader on and the message has to name the option, not
  // its value.
  const std::string_view option = Arg();
  std::string_view v;
  if (!Value(&v) || !ParseNumber(v, lo, hi, value)) {
    std::fprintf(stderr, "%.*s: expected a number from %lld to %lld\n",
                 static_cast<int>(option.size()), option.data(), lo, hi);
    return false;
  }
  return true;
}

bool ArgReader::Unknown() const {
  std::fprintf(stderr, "unknown option '%s' (try --help)\n", argv_[i_]);
  return false;
}

_OruVideoCodecParam CodingOptions::Param() const {
  return qo_host::Param(static_cast<uint32_t>(width), static_cast<uint32_t>(height), PixelFormat(),
                        interlaced, kbps, rate_num, rate_den);
}

namespace {

// NotShared means that nothing was consumed, so the caller's parser still sees the same argument;
// Bad means that a message has been printed.
enum class OptionRead { Taken, NotShared, Bad };

OptionRead ReadCodingOption(ArgReader& args, CodingOptions* o) {
  const std::string_view arg = args.Arg();
  const auto result = [](bool ok) { return ok ? OptionRead::Taken : OptionRead::Bad; };
  std::string_view v;
  if (arg == "--10bit") {
    o->ten_bit = true;
  } else if (arg == "--interlaced") {
    o->interlaced = true;
  } else if (arg == "--plugin" || arg == "--input") {
    if (!args.Value(&v)) return OptionRead::Bad;
    (arg == "--plugin" ? o->plugin : o->input) = std::string(v);
  } else if (arg == "--width") {
    return result(args.Number(2, 16384, &o->width));
  } else if (arg == "--height") {
    return result(args.Number(1, 16384, &o->height));
  } else if (arg == "--bitrate") {
    return result(args.Number(1, 0xFFFFFFFFll, &o->kbps));
  } else if (arg == "--fps") {
    if (!args.Value(&v)) return OptionRead::Bad;
    // "30000/1001" gives 30000 and 1001. "25" has no slash, so substr takes all of it and den
    // stays 1. "25/" fails, since the empty second part is no number.
    const size_t slash = v.find('/');
    long long num = 0, den = 1;
    const bool ok = ParseNumber(v.substr(0, slash), 1, 0xFFFFFFFFll, &num) &&
                    (slash == std::string_view::npos ||
                     ParseNumber(v.substr(slash + 1), 1, 0xFFFFFFFFll, &den));
    if (!ok) {
      std::fprintf(stderr, "--fps: expected NUM/DEN or NUM\n");
      return OptionRead::Bad;
    }
    // Stored only after both parts have passed, so a bad value leaves the earlier rate whole.
    o->rate_num = static_cast<uint32_t>(num);
    o->rate_den = static_cast<uint32_t>(den);
  } else {
    return OptionRead::NotShared;
  }
  return OptionRead::Taken;
}

}  // namespace

CommandLine ReadCommandLine(int argc, char** argv, CodingOptions* o,
                            const std::string& default_plugin,
                            const std::function<bool(ArgReader&)>& own) {
  ArgReader args(argc, argv);
  while (args.Next()) {
    if (args.Arg() == "--help" || args.Arg() == "-h") return CommandLine::Help;
    const OptionRead shared = ReadCodingOption(args, o);
    // The caller's parser runs only for NotShared, never after an error in a shared option.
    if (shared == OptionRead::Bad || (shared == OptionRead::NotShared && !own(args)))
      return CommandLine::Bad;
  }
  // Checked after the loop, so it covers a width that was preset by the caller as well as one from
  // --width, whose range admits odd numbers.
  if (o->width % 2 != 0) {
    std::fprintf(stderr, "--width must be even (4:2:2)\n");
    return CommandLine::Bad;
  }
  if (o->plugin.empty()) o->plugin = NextToProgram(default_plugin);
  return CommandLine::Run;
}

// Generates a picture when no input file is named, otherwise reads frame number index from the
// file. Only a failure at index 0 prints a message; a later one returns nullopt quietly, so a
// caller can count upwards until the file has no more frames.
std::optional<Picture> InputPicture(PictureKind kind, const CodingOptions& o, int index) {
  if (o.input.empty()) return MakePicture(kind, o.width, o.height, o.ten_bit, index, 0);
  Picture picture(o.width, o.height, o.ten_bit, 0);
  if (ReadRawPicture(o.input, o.width, o.height, o.ten_bit, index, &picture)) return picture;
  if (index == 0)
    std::fprintf(stderr, "%s holds no %dx%d frame\n", o.input.c_str(), o.width, o.height);
  return std::nullopt;
}

}  // namespace qo_host
