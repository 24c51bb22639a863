/*
 * Public interface of the QoCodec plug-in: the records, codes and callback
 * types a host exchanges with it, and the three exported functions.
 *
 * Plain C99 (also valid C++). Every record has a fixed layout, pinned below
 * with static assertions, so that hosts written in other languages can mirror
 * it. The host resolves the exports by name (dlsym / GetProcAddress) or links
 * against them directly.
 *
 * Calling rules in short:
 *  - VideoEncodeAlloc / VideoDecodeAlloc(QO_FOURCC_QOVC) return a record
 *    {handle, init, process, free}; any other code gives an all-zero record.
 *  - Call init (any number of times), then process once per picture (encoder)
 *    or per packet (decoder), then free.
 *  - Callbacks run on the calling thread, inside process. Records passed to a
 *    callback live only during the call; the memory they point to (payloads,
 *    planes) belongs to the handle and stays valid until the next call on it.
 *  - Callbacks (packet, frame and log) return normally: no longjmp or other
 *    non-local exit, since worker threads may still be reading the host's
 *    planes.
 *  - A handle is used from one thread at a time, and never from inside its
 *    own callbacks (the log callback included). A call that breaks this rule
 *    is refused: init returns InitFailed, process EncodeFailed or
 *    DecodeFailed, free InvalidArgument with the handle left alive (free it
 *    once the outer call has returned); the refusal is logged and changes
 *    nothing. Other handles may be called from a callback.
 *  - free while another thread is inside a call of the same handle is the
 *    host's error: the call may still be refused, but the handle's memory
 *    goes away under it.
 *  - Strides are positive: each at least the width of its plane's rows in
 *    bytes. A frame given to the encoder covers the init size: its header
 *    width and height are at least the init width and height (a smaller one
 *    is refused with EncodeFailed) and its planes hold that many rows.
 *  - Free every handle before the library is unloaded. A handle left
 *    unfreed keeps the library mapped, with its threads and memory, so that
 *    the unload does not pull code from under them; free it later only while
 *    the library is loaded again. Never free a handle from DllMain
 *    or from a static destructor of a library being unloaded: free joins the
 *    handle's worker threads, which deadlocks under the loader lock.
 *  - A child made by fork() uses no handle made before the fork: their
 *    worker threads do not exist in the child.
 */
#ifndef QO_CODEC_PLUGIN_H
#define QO_CODEC_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(QO_BUILDING_PLUGIN)
#define QO_PLUGIN_API __declspec(dllexport)
#else
#define QO_PLUGIN_API
#endif
#else
#define QO_PLUGIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define QO_PLUGIN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QO_PLUGIN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99: a negative array size stops the build; one check per line. */
#define QO_PLUGIN_CAT2(a, b) a##b
#define QO_PLUGIN_CAT(a, b) QO_PLUGIN_CAT2(a, b)
#define QO_PLUGIN_STATIC_ASSERT(cond, msg) \
  typedef char QO_PLUGIN_CAT(qo_plugin_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

/* Four-character codes: first character in the most significant byte. */
#define QO_FOURCC(a, b, c, d)                                        \
  (((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | \
   ((uint32_t)(uint8_t)(c) << 8) | (uint32_t)(uint8_t)(d))

#define QO_FOURCC_QOVC 0x716F7663u /* the codec */
#define QO_FOURCC_422P 0x34323270u /* 4:2:2 planar, 8-bit samples in bytes */
#define QO_FOURCC_P10L 0x7031306Cu /* 4:2:2 planar, 10-bit samples in LE 16-bit words */
#define QO_FOURCC_P10B 0x70313062u /* accepted by init as 10-bit; never emitted */

/* Result of every function in an operations record. */
#ifdef __cplusplus
enum class OruVideoResult : int32_t {
  Ok = 0,
  InvalidArgument = -2049, /* null handle, or null parameter, frame or packet record */
  InitFailed = -2050,
  EncodeFailed = -2051,
  DecodeFailed = -2307,
};
#else
typedef int32_t OruVideoResult;
enum {
  OruVideoResult_Ok = 0,
  OruVideoResult_InvalidArgument = -2049,
  OruVideoResult_InitFailed = -2050,
  OruVideoResult_EncodeFailed = -2051,
  OruVideoResult_DecodeFailed = -2307
};
#endif

/* Init parameters; only the first 48 bytes are read. */
typedef struct _OruVideoCodecParam {
  uint32_t fourcc;   /* must be QO_FOURCC_QOVC */
  uint32_t scanMode; /* 1 = interlaced, anything else = progressive */
  uint8_t reserved0[4];
  uint32_t width;        /* pixels */
  uint32_t height;       /* lines of the whole frame */
  uint32_t frameRateNum; /* encoder only */
  uint32_t frameRateDen; /* encoder only */
  uint8_t reserved1[12];
  uint32_t bitrateKbps; /* encoder only; units of 1000 bit/s. Init refuses a rate
                           whose frame target bitrateKbps * 125 / frameRateNum *
                           frameRateDen (32-bit arithmetic) is above 8388600 and
                           below 2^31 bytes: more than the 8 MiB output buffer
                           holds behind its 8-byte gap. At every rate init takes,
                           every frame is delivered whole within the buffer: rows
                           that would pass it are coded coarser. Init also refuses
                           a size whose rows could pass the buffer even at the
                           coarsest quantiser (only far beyond 8K pictures). */
  uint32_t pixelFormat; /* 422p, p10l or p10b */
} _OruVideoCodecParam;

/* Header shared by frames and packets. Bytes the plug-in does not interpret
   are copied unchanged from input records to the records it emits. */
typedef struct _OruVideoFrameInfo {
  uint8_t reserved0[4];
  uint32_t width;
  uint32_t height;
  uint8_t reserved1[8];
  uint32_t packetFlag; /* 1 in every packet the encoder emits */
  uint32_t frameFlag;  /* 3 or 0 in every frame the decoder emits */
  uint8_t reserved2[12];
  uint64_t frameId; /* chosen by the host; a change starts a new frame */
  uint8_t reserved3[16];
} _OruVideoFrameInfo;

/* A planar 4:2:2 picture: chroma planes are half width, full height. */
typedef struct _OruVideoImageFrame {
  _OruVideoFrameInfo info;
  uint8_t* plane[4];    /* Y, Cb, Cr; plane[3] unused (null from the decoder) */
  int32_t stride[4];    /* bytes between row starts; stride[3] unused (0) */
  uint32_t pixelFormat; /* 422p or p10l */
  uint8_t reserved[44]; /* zero from the decoder */
} _OruVideoImageFrame;

/* One coded macroblock row. The decoder takes a packet of the row it expects
   only with sliceCount 1, a payload and a size of 1 to 2^31 - 1 bytes: any
   other such packet returns DecodeFailed and the rest of its frame is
   ignored, as after a lost packet, until the frame identifier changes. */
typedef struct _OruVideoEncodedPacket {
  _OruVideoFrameInfo info;
  uint64_t size;         /* payload bytes */
  const uint8_t* data;   /* payload */
  uint8_t reserved0[18]; /* zero from the encoder */
  uint16_t totalSlices;  /* rows per frame: (info.height + 15) >> 4 */
  uint16_t firstSlice;   /* index of this row within its frame */
  uint16_t sliceCount;   /* rows the packet accounts for; 1 from the encoder */
  uint32_t pixelFormat;  /* the encoder's init format */
  uint8_t reserved1[4];  /* zero from the encoder */
} _OruVideoEncodedPacket;

/* Host callbacks; their results are ignored. */
typedef int32_t (*OruVideoPacketCallback)(const _OruVideoEncodedPacket* packet, void* user);
typedef int32_t (*OruVideoFrameCallback)(const _OruVideoImageFrame* frame, void* user);

/* Host log callback: level, zero-terminated text, its length without the zero. */
typedef void (*OruVideoLogCallback)(int32_t level, const char* text, int32_t length);

typedef OruVideoResult (*OruVideoInitFn)(void* handle, const _OruVideoCodecParam* param);
typedef OruVideoResult (*OruVideoEncodeFrameFn)(void* handle, const _OruVideoImageFrame* frame,
                                                OruVideoPacketCallback callback, void* user);
typedef OruVideoResult (*OruVideoDecodePacketFn)(void* handle, const _OruVideoEncodedPacket* packet,
                                                 OruVideoFrameCallback callback, void* user);
typedef OruVideoResult (*OruVideoFreeFn)(void* handle);

/* The process slot holds the encoder's or the decoder's function, according
   to the Alloc call that filled the record. */
typedef union _OruVideoProcessFn {
  OruVideoEncodeFrameFn encode;  /* records from VideoEncodeAlloc */
  OruVideoDecodePacketFn decode; /* records from VideoDecodeAlloc */
} _OruVideoProcessFn;

/* Returned by value; all fields null in an empty record. */
typedef struct _OruVideoCodecOps {
  void* handle;
  OruVideoInitFn init;
  _OruVideoProcessFn process;
  OruVideoFreeFn free;
} _OruVideoCodecOps;

typedef _OruVideoCodecOps (*OruVideoAllocFn)(uint32_t fourcc);
typedef void (*OruVideoSetLoggingFn)(OruVideoLogCallback callback);

/* Installs (or with null removes) the host log callback; any time, any thread. */
QO_PLUGIN_API void SetLogging(OruVideoLogCallback callback);
QO_PLUGIN_API _OruVideoCodecOps VideoEncodeAlloc(uint32_t fourcc);
QO_PLUGIN_API _OruVideoCodecOps VideoDecodeAlloc(uint32_t fourcc);

/* Layout pins. */
QO_PLUGIN_STATIC_ASSERT(sizeof(OruVideoResult) == 4, "OruVideoResult size");
QO_PLUGIN_STATIC_ASSERT(QO_FOURCC('q', 'o', 'v', 'c') == QO_FOURCC_QOVC, "qovc");
QO_PLUGIN_STATIC_ASSERT(QO_FOURCC('4', '2', '2', 'p') == QO_FOURCC_422P, "422p");
QO_PLUGIN_STATIC_ASSERT(QO_FOURCC('p', '1', '0', 'l') == QO_FOURCC_P10L, "p10l");
QO_PLUGIN_STATIC_ASSERT(QO_FOURCC('p', '1', '0', 'b') == QO_FOURCC_P10B, "p10b");

QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecParam, fourcc) == 0x00, "param.fourcc");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecParam, scanMode) == 0x04, "param.scanMode");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecParam, reserved0) == 0x08, "param.reserved0");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecParam, width) == 0x0C, "param.width");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecParam, height) == 0x10, "param.height");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecParam, frameRateNum) == 0x14, "param.frameRateNum");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecParam, frameRateDen) == 0x18, "param.frameRateDen");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecParam, reserved1) == 0x1C, "param.reserved1");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecParam, bitrateKbps) == 0x28, "param.bitrateKbps");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecParam, pixelFormat) == 0x2C, "param.pixelFormat");
QO_PLUGIN_STATIC_ASSERT(sizeof(_OruVideoCodecParam) == 48, "param size");

QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoFrameInfo, reserved0) == 0x00, "info.reserved0");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoFrameInfo, width) == 0x04, "info.width");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoFrameInfo, height) == 0x08, "info.height");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoFrameInfo, reserved1) == 0x0C, "info.reserved1");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoFrameInfo, packetFlag) == 0x14, "info.packetFlag");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoFrameInfo, frameFlag) == 0x18, "info.frameFlag");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoFrameInfo, reserved2) == 0x1C, "info.reserved2");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoFrameInfo, frameId) == 0x28, "info.frameId");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoFrameInfo, reserved3) == 0x30, "info.reserved3");
QO_PLUGIN_STATIC_ASSERT(sizeof(_OruVideoFrameInfo) == 64, "info size");

QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoImageFrame, info) == 0x00, "frame.info");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoImageFrame, plane) == 0x40, "frame.plane");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoImageFrame, stride) == 0x60, "frame.stride");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoImageFrame, pixelFormat) == 0x70, "frame.pixelFormat");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoImageFrame, reserved) == 0x74, "frame.reserved");
QO_PLUGIN_STATIC_ASSERT(sizeof(_OruVideoImageFrame) == 160, "frame size");

QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoEncodedPacket, info) == 0x00, "packet.info");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoEncodedPacket, size) == 0x40, "packet.size");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoEncodedPacket, data) == 0x48, "packet.data");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoEncodedPacket, reserved0) == 0x50, "packet.reserved0");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoEncodedPacket, totalSlices) == 0x62,
                        "packet.totalSlices");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoEncodedPacket, firstSlice) == 0x64, "packet.firstSlice");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoEncodedPacket, sliceCount) == 0x66, "packet.sliceCount");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoEncodedPacket, pixelFormat) == 0x68,
                        "packet.pixelFormat");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoEncodedPacket, reserved1) == 0x6C, "packet.reserved1");
QO_PLUGIN_STATIC_ASSERT(sizeof(_OruVideoEncodedPacket) == 112, "packet size");

QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecOps, handle) == 0x00, "ops.handle");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecOps, init) == 0x08, "ops.init");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecOps, process) == 0x10, "ops.process");
QO_PLUGIN_STATIC_ASSERT(offsetof(_OruVideoCodecOps, free) == 0x18, "ops.free");
QO_PLUGIN_STATIC_ASSERT(sizeof(_OruVideoProcessFn) == 8, "process slot size");
QO_PLUGIN_STATIC_ASSERT(sizeof(_OruVideoCodecOps) == 32, "ops size");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QO_CODEC_PLUGIN_H */
