// The plug-in's C boundary: the two allocation exports and the six functions
// of the records they return. Each checks its arguments for null, forwards to
// the adapter and ends every exception with its own failure result.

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

DNxEncoder* AsEncoder(void* handle) { return static_cast<DNxEncoder*>(handle); }
DNxDecoder* AsDecoder(void* handle) { return static_cast<DNxDecoder*>(handle); }

}  // namespace

extern "C" {

static OruVideoResult VideoEncodeInit(void* handle, const _OruVideoCodecParam* param) {
  if (handle == nullptr || param == nullptr) return OruVideoResult::InvalidArgument;
  try {
    return AsEncoder(handle)->Init(param) ? OruVideoResult::Ok : OruVideoResult::InitFailed;
  } catch (...) {
    return OruVideoResult::InitFailed;
  }
}

static OruVideoResult VideoEncodeFrame(void* handle, const _OruVideoImageFrame* frame,
                                       OruVideoPacketCallback callback, void* user) {
  if (handle == nullptr || frame == nullptr) return OruVideoResult::InvalidArgument;
  try {
    PacketCallback wrapper;
    if (callback != nullptr) wrapper = ForwardPacket{callback, user};
    return AsEncoder(handle)->Encode(frame, std::move(wrapper)) ? OruVideoResult::Ok
                                                                 : OruVideoResult::EncodeFailed;
  } catch (...) {
    return OruVideoResult::EncodeFailed;
  }
}

static OruVideoResult VideoEncodeFree(void* handle) {
  if (handle == nullptr) return OruVideoResult::InvalidArgument;
  std::unique_ptr<DNxEncoder> adapter(AsEncoder(handle));
  adapter.reset();  // destructors do not throw
  return OruVideoResult::Ok;
}

static OruVideoResult VideoDecodeInit(void* handle, const _OruVideoCodecParam* param) {
  if (handle == nullptr || param == nullptr) return OruVideoResult::InvalidArgument;
  try {
    return AsDecoder(handle)->Init(param) ? OruVideoResult::Ok : OruVideoResult::InitFailed;
  } catch (...) {
    return OruVideoResult::InitFailed;
  }
}

static OruVideoResult VideoDecodePacket(void* handle, const _OruVideoEncodedPacket* packet,
                                        OruVideoFrameCallback callback, void* user) {
  if (handle == nullptr || packet == nullptr) return OruVideoResult::InvalidArgument;
  try {
    FrameCallback wrapper;
    if (callback != nullptr) wrapper = ForwardFrame{callback, user};
    return AsDecoder(handle)->Decode(packet, std::move(wrapper)) ? OruVideoResult::Ok
                                                                  : OruVideoResult::DecodeFailed;
  } catch (...) {
    return OruVideoResult::DecodeFailed;
  }
}

static OruVideoResult VideoDecodeFree(void* handle) {
  if (handle == nullptr) return OruVideoResult::InvalidArgument;
  std::unique_ptr<DNxDecoder> adapter(AsDecoder(handle));
  adapter.reset();
  return OruVideoResult::Ok;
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
