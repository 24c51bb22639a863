#pragma once
// The tests' pictures are the host helper's: one generator for the tests, the
// benchmarks and the round-trip tool.

#include <cstdint>
#include <vector>

#include "kex_lowlatency.h"
#include "qo_picture.h"

namespace qo_test {

using TestPicture = qo_host::Picture;
using TestPlane = qo_host::PicturePlane;
using qo_host::ComparePictures;
using qo_host::CopyFrame;
using qo_host::MakePicture;
using qo_host::PictureKind;
using qo_host::Psnr;

// The codec's record of three planes (format 1 for 16-bit words).
inline LowlatencyPicture CodecPicture(uint8_t* const (&planes)[3], const int32_t (&strides)[3],
                                      int32_t width, int32_t height, bool ten_bit) {
  return {planes[0],  planes[1], planes[2], strides[0],     strides[1],
          strides[2], width,     height,    ten_bit ? 1 : 0};
}
inline LowlatencyPicture CodecPicture(std::vector<uint8_t> (&planes)[3],
                                      const int32_t (&strides)[3], int32_t width, int32_t height,
                                      bool ten_bit) {
  uint8_t* const data[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
  return CodecPicture(data, strides, width, height, ten_bit);
}
// The codec's record of a test picture.
inline LowlatencyPicture CodecPicture(TestPicture& pic) {
  uint8_t* const data[3] = {pic.Plane(0).bytes.data(), pic.Plane(1).bytes.data(),
                            pic.Plane(2).bytes.data()};
  const int32_t strides[3] = {pic.Plane(0).stride, pic.Plane(1).stride, pic.Plane(2).stride};
  return CodecPicture(data, strides, pic.Width(), pic.Height(), pic.TenBit());
}

}  // namespace qo_test
