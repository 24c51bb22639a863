# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix threads
# variant, so that std::thread and friends work).
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake
# Test executables run under wine through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QO_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QO_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QO_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QO_MINGW_TRIPLE}-windres)

# Libraries and packages come from the MinGW sysroot only, never from the
# build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${QO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link libgcc, libstdc++ and winpthreads statically, so that the DLL and the
# test programs depend on Windows system DLLs only; and write no link time
# into the PE header, so that two builds of one commit are identical.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

# GCC cannot align the Win64 stack beyond 16 bytes, yet it spills 256-bit
# AVX2 registers with aligned moves, which fault on such a stack. Have the
# assembler encode every aligned vector move as its unaligned twin (same speed
# on aligned data on every AVX2 processor).
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QO_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(QO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QO_WINE})
  endif()
endif()
