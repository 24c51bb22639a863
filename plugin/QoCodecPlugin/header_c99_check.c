/* Compiled as strict C99 only to prove that the public header is plain C. */
#include "QoCodecPlugin.h"

int qo_plugin_header_c99_check(void);
int qo_plugin_header_c99_check(void) {
  OruVideoAllocFn alloc = VideoEncodeAlloc;
  return (alloc != 0) + (int)sizeof(_OruVideoEncodedPacket) + OruVideoResult_Ok;
}
