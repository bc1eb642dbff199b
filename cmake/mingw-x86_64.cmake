# Cross-compiles for Windows (x86_64) with mingw-w64. The -posix compilers carry the
# winpthreads threading model, which std::thread needs; everything is linked statically so
# that UpdateNorv.exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NORV_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NORV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest runs the 64-bit test programs under Wine (only the 64-bit Wine is installed).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
