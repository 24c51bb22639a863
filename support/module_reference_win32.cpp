// Module references on Windows: the loader's reference count of the DLL that
// holds this code.
#include "win32.h"

#include "module_reference.h"

namespace qo {
namespace {
// An address inside this module.
const char kAnchor = 0;
}  // namespace

ModuleReference ModuleReference::OnOwnModule() noexcept {
  HMODULE module = nullptr;
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&kAnchor), &module) == FALSE) {
    return {};
  }
  return ModuleReference(module);
}

void ModuleReference::Release::operator()(void* module) const noexcept {
  ::FreeLibrary(static_cast<HMODULE>(module));
}

}  // namespace qo
