/*
 * Loads a plug-in at run time, finds its entry points by name and provides the parameter records,
 * log printer and packet store used around it. The library and path functions exist in a Windows
 * and a dlopen form with the same contract, and one of them is compiled. A Library owns its
 * module, so the pointers that FindExports takes from it are good only until it is closed or
 * destroyed. Failures are reported through return values and Error(), not by exceptions of this
 * code's own.
 */
#include "qo_host.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace qo_host {

#if defined(_WIN32)

Library::Library(const std::string& path) : module_(LoadLibraryA(path.c_str())) {
  if (!module_) error_ = "LoadLibrary error " + std::to_string(GetLastError());
}

void* Library::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module_.get()), name));
}

bool Library::Close() {
  // release() empties module_ before the unload, so the destructor cannot unload it again and a
  // second Close() returns false.
  return module_ && FreeLibrary(static_cast<HMODULE>(module_.release())) != FALSE;
}

void Library::Unloader::operator()(void* module) const {
  FreeLibrary(static_cast<HMODULE>(module));
}

// For "bin/x.dll" the last separator is at 3, so the name starts at 4. With no separator, npos + 1
// wraps to 0 and the whole path is used.
bool Mapped(const std::string& path) {
  // The bare file name finds the module only while it is mapped.
  return GetModuleHandleA(path.substr(path.find_last_of("/\\") + 1).c_str()) != nullptr;
}

std::string NextToProgram(const std::string& relative) {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  // A result that fills the buffer means the path was cut short, so it is not used.
  if (n == 0 || n >= sizeof exe) return relative;
  std::string dir(exe, n);
  return dir.erase(dir.find_last_of("/\\") + 1) + relative;
}

#else

// RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL keeps
// the library's symbols out of later lookups by other libraries.
Library::Library(const std::string& path) : module_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (!module_) error_ = dlerror();
}

void* Library::Symbol(const char* name) const { return dlsym(module_.get(), name); }

bool Library::Close() { return module_ && dlclose(module_.release()) == 0; }

void Library::Unloader::operator()(void* module) const { dlclose(module); }

bool Mapped(const std::string& path) {
  void* const module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD loads nothing, but a hit adds a reference. Without this dlclose the library would
  // stay mapped after its owner closed it.
  if (module != nullptr) dlclose(module);
  return module != nullptr;
}

std::string NextToProgram(const std::string& relative) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return relative;
  // readlink does not terminate its result, so the length has to come from n.
  std::string dir(exe, static_cast<size_t>(n));
  return dir.erase(dir.find_last_of('/') + 1) + relative;
}

#endif

Exports FindExports(const Library& library) {
  // Without this check dlsym would get a null handle, which glibc takes as a search of the whole
  // program.
  if (!library.Loaded()) return {};
  return {reinterpret_cast<OruVideoSetLoggingFn>(library.Symbol("SetLogging")),
          reinterpret_cast<OruVideoAllocFn>(library.Symbol("VideoEncodeAlloc")),
          reinterpret_cast<OruVideoAllocFn>(library.Symbol("VideoDecodeAlloc"))};
}

void LogToStderr(int32_t level, const char* text, int32_t /*length*/) {
  std::fprintf(stderr, "[plug-in %d] %s\n", level, text);
}

_OruVideoCodecParam Param(uint32_t width, uint32_t height, uint32_t format, bool interlaced,
                          uint32_t kbps, uint32_t rate_num, uint32_t rate_den) {
  _OruVideoCodecParam param;
  std::memset(&param, 0, sizeof param);
  param.fourcc = QO_FOURCC_QOVC;
  param.scanMode = interlaced ? 1 : 0;
  param.width = width;
  param.height = height;
  param.frameRateNum = rate_num;
  param.frameRateDen = rate_den;
  param.bitrateKbps = kbps;
  param.pixelFormat = format;
  return param;
}

int32_t StorePacket(const _OruVideoEncodedPacket* packet, void* user) {
  static_cast<std::vector<StoredPacket>*>(user)->push_back(
      {*packet, std::vector<uint8_t>(packet->data, packet->data + packet->size)});
  return 0;
}

}  // namespace qo_host
