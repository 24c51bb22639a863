// Module references on POSIX: the dynamic loader's own count, taken by opening
// the already loaded file again without loading anything.
#include <dlfcn.h>

#include "module_reference.h"

namespace qo {
namespace {
// An address inside this module.
const char kAnchor = 0;
}  // namespace

ModuleReference ModuleReference::OnOwnModule() noexcept {
  Dl_info info{};
  if (::dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
  return ModuleReference(::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD));
}

void ModuleReference::Release::operator()(void* module) const noexcept { ::dlclose(module); }

}  // namespace qo
