#pragma once
// <windows.h> as the library's Windows files include it: without the min and
// max macros and the rarely used parts of the API.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
