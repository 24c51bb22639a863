// Windows half of the diagnostic line output. Standard output (error) is the
// process's standard output (error) handle, which the C runtime also points
// at what its descriptor 1 (2) is redirected to:
// - a disk file takes the line at once;
// - a console takes it too (it stalls a writer only while a user holds a
//   selection in its window, and goes on when that ends);
// - a pipe takes it only when its free write quota, asked of the system
//   without waiting, holds the whole line: a pipe that nobody reads fills and
//   then drops lines instead of stalling the writer. Where the quota cannot
//   be asked, the line is dropped.
// Anything else (no handle, a closed one, a device) drops the line.
#include "win32.h"

#include <cerrno>

#include "diagnostics.h"

namespace qo {
namespace {

SRWLOCK g_line_lock = SRWLOCK_INIT;

// The system's record of a pipe end (information class 24 of its file query).
struct PipeLocalInformation {
  ULONG type;
  ULONG configuration;
  ULONG maximum_instances;
  ULONG current_instances;
  ULONG inbound_quota;
  ULONG read_data_available;
  ULONG outbound_quota;
  ULONG write_quota_available;
  ULONG state;
  ULONG end;
};
struct QueryStatus {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
using QueryFileFn = LONG(WINAPI*)(HANDLE, QueryStatus*, void*, ULONG, int);
constexpr int kPipeLocalInformationClass = 24;

QueryFileFn PipeQuery() {
  static const QueryFileFn query = [] {
    const HMODULE system = ::GetModuleHandleW(L"ntdll.dll");
    if (system == nullptr) return QueryFileFn{nullptr};
    return reinterpret_cast<QueryFileFn>(
        reinterpret_cast<void*>(::GetProcAddress(system, "NtQueryInformationFile")));
  }();
  return query;
}

bool PipeHasRoom(HANDLE pipe, std::size_t bytes) {
  const QueryFileFn query = PipeQuery();
  if (query == nullptr) return false;
  PipeLocalInformation info{};
  QueryStatus status{};
  if (query(pipe, &status, &info, sizeof info, kPipeLocalInformationClass) < 0) return false;
  return info.write_quota_available >= bytes;
}

void WriteIfRoom(DWORD std_handle, std::string_view line) {
  const HANDLE out = ::GetStdHandle(std_handle);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  const DWORD type = ::GetFileType(out);
  bool room = false;
  if (type == FILE_TYPE_DISK) {
    room = true;
  } else if (type == FILE_TYPE_CHAR) {
    DWORD mode = 0;
    room = ::GetConsoleMode(out, &mode) != FALSE;  // a console, not another device
  } else if (type == FILE_TYPE_PIPE) {
    room = PipeHasRoom(out, line.size());
  }
  if (!room) return;
  DWORD written = 0;
  ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

void WriteDiagnosticLine(OutputStream stream, std::string_view line) noexcept {
  if (line.empty() || line.size() > kMaxDiagnosticLine) return;
  const int saved_errno = errno;
  const DWORD saved_error = ::GetLastError();
  ::AcquireSRWLockExclusive(&g_line_lock);
  WriteIfRoom(stream == OutputStream::kStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, line);
  ::ReleaseSRWLockExclusive(&g_line_lock);
  ::SetLastError(saved_error);
  errno = saved_errno;
}

}  // namespace qo
