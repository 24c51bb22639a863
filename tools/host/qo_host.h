#pragma once
// A host's side of the plug-in, shared by the round-trip tool, the benchmark
// and the host tests: the library loaded at run time, its exports, handles
// that free themselves, parameter records and packets kept beyond their
// callback. It sees nothing of the plug-in but its public header.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QoCodecPlugin.h"

namespace qo_host {

// A shared library loaded with dlopen (LoadLibrary on Windows) and unloaded
// when the object goes.
class Library {
 public:
  explicit Library(const std::string& path);
  Library(Library&&) noexcept = default;
  Library& operator=(Library&&) noexcept = default;
  ~Library() = default;

  bool Loaded() const { return module_ != nullptr; }
  // Why the load failed ("" after a success).
  const std::string& Error() const { return error_; }
  // The module handle (the image base on Windows).
  void* Module() const { return module_.get(); }
  void* Symbol(const char* name) const;
  // Unloads now; true when the system reports success.
  bool Close();

 private:
  struct Unloader {
    void operator()(void* module) const;
  };
  std::unique_ptr<void, Unloader> module_;
  std::string error_;
};

// True while the library at `path` is mapped into this process.
bool Mapped(const std::string& path);

// The three exports, resolved by name; null where the library lacks one.
struct Exports {
  OruVideoSetLoggingFn set_logging = nullptr;
  OruVideoAllocFn encode_alloc = nullptr;
  OruVideoAllocFn decode_alloc = nullptr;

  bool Complete() const {
    return set_logging != nullptr && encode_alloc != nullptr && decode_alloc != nullptr;
  }
};

Exports FindExports(const Library& library);

// The library beside a program: `relative` to the directory of the running
// executable (as is, when that directory cannot be found).
std::string NextToProgram(const std::string& relative);

// A log callback that prints each message on stderr.
void LogToStderr(int32_t level, const char* text, int32_t length);

// One handle from an Alloc export, freed through its own record.
class Handle {
 public:
  Handle() = default;
  explicit Handle(_OruVideoCodecOps ops) : ops_(ops) {}
  ~Handle() {
    if (ops_.handle != nullptr) ops_.free(ops_.handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool Valid() const { return ops_.handle != nullptr; }
  const _OruVideoCodecOps& Ops() const { return ops_; }
  OruVideoResult Init(const _OruVideoCodecParam& param) const {
    return ops_.init(ops_.handle, &param);
  }
  // Frees now; the destructor then does nothing.
  OruVideoResult Free() {
    const OruVideoResult result = ops_.free(ops_.handle);
    ops_ = _OruVideoCodecOps{};
    return result;
  }

 private:
  _OruVideoCodecOps ops_{};
};

class Encoder : public Handle {
 public:
  explicit Encoder(OruVideoAllocFn alloc) : Handle(alloc(QO_FOURCC_QOVC)) {}
  OruVideoResult Encode(const _OruVideoImageFrame& frame, OruVideoPacketCallback callback,
                        void* user) const {
    return Ops().process.encode(Ops().handle, &frame, callback, user);
  }
};

class Decoder : public Handle {
 public:
  explicit Decoder(OruVideoAllocFn alloc) : Handle(alloc(QO_FOURCC_QOVC)) {}
  OruVideoResult Decode(const _OruVideoEncodedPacket& packet, OruVideoFrameCallback callback,
                        void* user) const {
    return Ops().process.decode(Ops().handle, &packet, callback, user);
  }
};

// Init parameters for the codec; every byte not named here is zero.
_OruVideoCodecParam Param(uint32_t width, uint32_t height, uint32_t format, bool interlaced = false,
                          uint32_t kbps = 145000, uint32_t rate_num = 30000,
                          uint32_t rate_den = 1001);

// A packet kept beyond its callback: the record and a copy of its payload.
struct StoredPacket {
  _OruVideoEncodedPacket record;
  std::vector<uint8_t> payload;

  // The record with its data and size those of the kept payload.
  _OruVideoEncodedPacket Record() const {
    _OruVideoEncodedPacket r = record;
    r.data = payload.data();
    r.size = payload.size();
    return r;
  }
};

// A packet callback: appends the packet to the std::vector<StoredPacket> at
// `user`.
int32_t StorePacket(const _OruVideoEncodedPacket* packet, void* user);

}  // namespace qo_host
