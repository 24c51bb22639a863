// The plug-in's C boundary: the two allocation exports and the six functions
// of the records they return. Each checks its arguments for null, refuses a
// call into a handle that is already inside one of its calls, forwards to the
// adapter and ends every exception with its own failure result.

#include <memory>
#include <type_traits>
#include <utility>

#include "QoCodecPlugin.h"
#include "dnx_codec.h"
#include "host_log.h"

// SetLogging is defined by the log bridge; both headers declare it, so the
// compiler holds the two declarations to one function type.
static_assert(std::is_same_v<LogCallback, OruVideoLogCallback>);

namespace {

constexpr int kLogLevel = 3;

// `logging` is the handle's own flag, held while its refusal is logged: a host
// log callback that calls into the busy handle again is refused without
// another line. (Per handle, not per thread: the library keeps no
// thread-local state.)
void LogRefusedCall(CallFlag& logging, const char* function) noexcept {
  if (!logging.TryEnter()) return;
  try {
    LogFormatted(kLogLevel,
                 QO_PLUGIN_MESSAGE("{} refused: the handle is inside another of its calls.", 30),
                 function);
  } catch (...) {
  }
  logging.Leave();
}

// Holds a handle's call flag for one call; Entered() is false when another
// call holds it.
class CallScope {
 public:
  explicit CallScope(CallFlag& flag) noexcept : flag_(flag), entered_(flag.TryEnter()) {}
  ~CallScope() {
    if (entered_) flag_.Leave();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  bool Entered() const noexcept { return entered_; }

 private:
  CallFlag& flag_;
  const bool entered_;
};

DNxEncoder* AsEncoder(void* handle) { return static_cast<DNxEncoder*>(handle); }
DNxDecoder* AsDecoder(void* handle) { return static_cast<DNxDecoder*>(handle); }

// Destroys the adapter unless a call of it is running. The flag is taken and
// never given back: it goes with the adapter.
template <class Adapter>
OruVideoResult FreeAdapter(Adapter* adapter, const char* function) {
  if (!adapter->inCall.TryEnter()) {
    LogRefusedCall(adapter->refusalLogging, function);
    return OruVideoResult::InvalidArgument;
  }
  std::unique_ptr<Adapter> owner(adapter);
  owner.reset();  // destructors do not throw
  return OruVideoResult::Ok;
}

// Runs `call` (true on success) as one call of the adapter: refused with
// `failure` and a log line while another call holds the adapter; an
// exception ends as `failure` too.
template <class Adapter, class Call>
OruVideoResult GuardedCall(Adapter* adapter, const char* function, OruVideoResult failure,
                           Call&& call) {
  const CallScope scope(adapter->inCall);
  if (!scope.Entered()) {
    LogRefusedCall(adapter->refusalLogging, function);
    return failure;
  }
  try {
    return call() ? OruVideoResult::Ok : failure;
  } catch (...) {
    return failure;
  }
}

}  // namespace

extern "C" {

static OruVideoResult VideoEncodeInit(void* handle, const _OruVideoCodecParam* param) {
  if (handle == nullptr || param == nullptr) return OruVideoResult::InvalidArgument;
  DNxEncoder* const encoder = AsEncoder(handle);
  return GuardedCall(encoder, "VideoEncodeInit", OruVideoResult::InitFailed,
                     [&] { return encoder->Init(param); });
}

static OruVideoResult VideoEncodeFrame(void* handle, const _OruVideoImageFrame* frame,
                                       OruVideoPacketCallback callback, void* user) {
  if (handle == nullptr || frame == nullptr) return OruVideoResult::InvalidArgument;
  DNxEncoder* const encoder = AsEncoder(handle);
  return GuardedCall(encoder, "VideoEncodeFrame", OruVideoResult::EncodeFailed, [&] {
    PacketCallback wrapper;
    if (callback != nullptr) wrapper = ForwardPacket{callback, user};
    return encoder->Encode(frame, std::move(wrapper));
  });
}

static OruVideoResult VideoEncodeFree(void* handle) {
  if (handle == nullptr) return OruVideoResult::InvalidArgument;
  return FreeAdapter(AsEncoder(handle), "VideoEncodeFree");
}

static OruVideoResult VideoDecodeInit(void* handle, const _OruVideoCodecParam* param) {
  if (handle == nullptr || param == nullptr) return OruVideoResult::InvalidArgument;
  DNxDecoder* const decoder = AsDecoder(handle);
  return GuardedCall(decoder, "VideoDecodeInit", OruVideoResult::InitFailed,
                     [&] { return decoder->Init(param); });
}

static OruVideoResult VideoDecodePacket(void* handle, const _OruVideoEncodedPacket* packet,
                                        OruVideoFrameCallback callback, void* user) {
  if (handle == nullptr || packet == nullptr) return OruVideoResult::InvalidArgument;
  DNxDecoder* const decoder = AsDecoder(handle);
  return GuardedCall(decoder, "VideoDecodePacket", OruVideoResult::DecodeFailed, [&] {
    FrameCallback wrapper;
    if (callback != nullptr) wrapper = ForwardFrame{callback, user};
    return decoder->Decode(packet, std::move(wrapper));
  });
}

static OruVideoResult VideoDecodeFree(void* handle) {
  if (handle == nullptr) return OruVideoResult::InvalidArgument;
  return FreeAdapter(AsDecoder(handle), "VideoDecodeFree");
}

_OruVideoCodecOps VideoEncodeAlloc(uint32_t fourcc) {
  _OruVideoCodecOps ops{};
  if (fourcc != QO_FOURCC_QOVC) return ops;
  try {
    ops.handle = std::make_unique<DNxEncoder>().release();  // owned by the host until free
  } catch (...) {
    return _OruVideoCodecOps{};
  }
  ops.init = &VideoEncodeInit;
  ops.process.encode = &VideoEncodeFrame;
  ops.free = &VideoEncodeFree;
  return ops;
}

_OruVideoCodecOps VideoDecodeAlloc(uint32_t fourcc) {
  _OruVideoCodecOps ops{};
  if (fourcc != QO_FOURCC_QOVC) return ops;
  try {
    ops.handle = std::make_unique<DNxDecoder>().release();
  } catch (...) {
    return _OruVideoCodecOps{};
  }
  ops.init = &VideoDecodeInit;
  ops.process.decode = &VideoDecodePacket;
  ops.free = &VideoDecodeFree;
  return ops;
}

}  // extern "C"
