#pragma once
// Short diagnostic lines to standard output or standard error that never
// block the caller.
//
// Rows of a damaged stream make the decoder's workers print diagnostics, and
// nothing says that anybody reads standard output: a pipe that is never read
// fills, and a blocking write would stall the worker and, through it, the
// host's thread that waits for the frame. So a line is written straight to
// standard output's descriptor (the host's stdio buffer is never touched),
// under one lock, only when a zero-timeout check says it can be taken without
// blocking; otherwise it is dropped. A closed or invalid standard output drops
// the line too, and a pipe whose reader is gone raises no signal. The codec
// logger's console lines take the same road, to either stream.

#include <cstddef>
#include <string_view>

namespace qo {

// Longest line that WriteDiagnosticLine writes; longer ones are dropped (a
// pipe takes this many bytes in one piece once it reports room).
constexpr std::size_t kMaxDiagnosticLine = 512;

enum class OutputStream { kStdout, kStderr };

// Writes the line whole or not at all; never blocks, never throws, never
// raises a signal, and leaves errno as it was.
void WriteDiagnosticLine(OutputStream stream, std::string_view line) noexcept;
inline void WriteDiagnosticLine(std::string_view line) noexcept {
  WriteDiagnosticLine(OutputStream::kStdout, line);
}

}  // namespace qo
