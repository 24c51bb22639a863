#pragma once
// The tests' pictures are the host helper's: one generator for the tests, the
// benchmarks and the round-trip tool.

#include "qo_picture.h"

namespace qo_test {

using TestPicture = qo_host::Picture;
using TestPlane = qo_host::PicturePlane;
using qo_host::ComparePictures;
using qo_host::CopyFrame;
using qo_host::MakePicture;
using qo_host::PictureKind;
using qo_host::Psnr;

}  // namespace qo_test
