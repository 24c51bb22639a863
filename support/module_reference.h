#pragma once
// A counted reference on the module (shared library, DLL or executable) that
// this code is linked into. While one is held the system keeps the module
// mapped, even after the host that loaded it has unloaded it: threads that the
// module started still find their code.

#include <memory>

namespace qo {

class ModuleReference {
 public:
  // Holds no reference.
  ModuleReference() noexcept = default;

  // A new reference on this code's own module; one that holds none when the
  // system gives none (the caller then works on without it).
  static ModuleReference OnOwnModule() noexcept;

  bool Held() const noexcept { return module_ != nullptr; }

 private:
  struct Release {
    void operator()(void* module) const noexcept;
  };
  explicit ModuleReference(void* module) noexcept : module_(module) {}

  std::unique_ptr<void, Release> module_;
};

}  // namespace qo
