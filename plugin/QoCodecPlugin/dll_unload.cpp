// What the Windows DLL gives back when a host unloads it with FreeLibrary.
// Hosts load and unload plug-ins many times in one process: whatever the
// runtime allocates once per load has to be returned here, or it adds up.
#if defined(_WIN32) && defined(QO_BUILDING_PLUGIN)

#include <windows.h>

namespace __gnu_cxx {
// The C++ runtime's hook that frees its emergency exception-object pool, made
// at load and otherwise kept for the life of the process.
void __freeres() noexcept;
}  // namespace __gnu_cxx

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
  // A null `reserved` means an unload by FreeLibrary; at process exit the
  // whole address space goes anyway, and other threads may still be running.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
  return TRUE;
}

#endif
