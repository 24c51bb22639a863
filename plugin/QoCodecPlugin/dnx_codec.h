#pragma once
// The objects behind the plug-in's encoder and decoder handles. They check the
// host's parameters, translate host records into codec calls and codec
// results back into host records and callbacks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "QoCodecPlugin.h"
#include "kex_lowlatency.h"
#include "module_reference.h"

// Size of the encoder's output buffer and the capacity it hands the codec:
// the room the codec keeps every frame within.
inline constexpr int32_t kEncodeBufferBytes = kEncoderFrameLimitBytes;

// The largest frame target init accepts: the buffer less the 8-byte gap
// before the first row. The codec keeps every frame within the buffer
// whatever the target, so a larger one could not be met.
inline constexpr int32_t kMaxFrameTargetBytes = kEncodeBufferBytes - 8;

// Set while one of a handle's functions runs. A call that finds it set, from
// inside that call's callbacks or from a second thread, is refused and
// changes nothing.
class CallFlag {
 public:
  // True when the caller now owns the flag.
  bool TryEnter() noexcept { return !busy_.exchange(true, std::memory_order_acquire); }
  void Leave() noexcept { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

using PacketCallback = std::function<int32_t(const _OruVideoEncodedPacket*)>;
using FrameCallback = std::function<int32_t(const _OruVideoImageFrame*)>;

// Callables that bind a host callback to its user pointer.
struct ForwardPacket {
  OruVideoPacketCallback callback;
  void* user;
  int32_t operator()(const _OruVideoEncodedPacket* packet) const { return callback(packet, user); }
};

struct ForwardFrame {
  OruVideoFrameCallback callback;
  void* user;
  int32_t operator()(const _OruVideoImageFrame* frame) const { return callback(frame, user); }
};

// Data members are public: only the plug-in and its unit tests see this header.
class DNxEncoder {
 public:
  // Where the codec comes from; tests substitute fakes.
  using CodecFactory = KexLowlatencyEncoder* (*)();

  explicit DNxEncoder(CodecFactory factory = &CreateDNXHDEncoder) noexcept;
  virtual ~DNxEncoder();
  DNxEncoder(const DNxEncoder&) = delete;
  DNxEncoder& operator=(const DNxEncoder&) = delete;

  bool Init(const _OruVideoCodecParam* param);
  // Takes the callback over only when the frame passes the format checks.
  bool Encode(const _OruVideoImageFrame* frame, PacketCallback&& callback);

  // EncoderOutputCallback: wraps one coded row into a packet for the host.
  static int OnSliceEncoded(uint8_t* out, int32_t offset, int32_t size, void* user, bool last_slice,
                            const int32_t* field_bytes, int32_t field_count);

  // Taken by the first init that gets past its checks, before any codec or
  // worker exists; declared first so that it goes last, after the codec has
  // joined its workers: an unfreed handle keeps the library mapped for them.
  qo::ModuleReference library;
  PacketCallback packetCallback;
  std::unique_ptr<KexLowlatencyEncoder> codec;
  std::unique_ptr<uint8_t[]> outputBuffer;  // kEncodeBufferBytes once an init succeeded
  _OruVideoFrameInfo frameInfo{};
  uint32_t sliceCounter = 0;
  uint32_t pixelFormat = 0;
  // The size of the last successful init: the least a frame must cover.
  uint32_t initWidth = 0;
  uint32_t initHeight = 0;

  CodecFactory factory;
  CallFlag inCall;
  CallFlag refusalLogging;  // held while a refused call is logged
};

class DNxDecoder {
 public:
  using CodecFactory = KexLowlatencyDecoder* (*)();

  explicit DNxDecoder(CodecFactory factory = &CreateDNXHDDecoder) noexcept;
  virtual ~DNxDecoder();
  DNxDecoder(const DNxDecoder&) = delete;
  DNxDecoder& operator=(const DNxDecoder&) = delete;

  bool Init(const _OruVideoCodecParam* param);
  // True also for a packet that is ignored because it is out of sequence.
  // Takes the callback over only when the packet is accepted. A packet at the
  // expected index that holds no bytes, more than an int32 size, or other
  // than one row is refused (false) and ends its frame as a lost row does.
  bool Decode(const _OruVideoEncodedPacket* packet, FrameCallback&& callback);

  // DecoderOutputCallback: wraps the finished picture into a frame record.
  static int OnFrameDecoded(const LowlatencyPicture* picture, void* user);

  qo::ModuleReference library;  // as the encoder's
  FrameCallback frameCallback;
  std::unique_ptr<KexLowlatencyDecoder> codec;
  _OruVideoFrameInfo packetInfo{};  // header of the last accepted packet
  uint32_t nextSlice = 0;           // row index the next packet must carry

  CodecFactory factory;
  CallFlag inCall;
  CallFlag refusalLogging;  // held while a refused call is logged
};
