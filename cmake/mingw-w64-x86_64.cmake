# Cross-building the Windows executable on Debian with mingw-w64 (g++-mingw-w64-x86-64; zlib
# from libz-mingw-w64-dev). Libraries and headers come from the mingw-w64 tree only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUARVEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUARVEL_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUARVEL_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${QUARVEL_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUARVEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One executable with nothing beside it: zlib, the C++ runtime and libgcc linked in.
set(ZLIB_USE_STATIC_LIBS ON)
