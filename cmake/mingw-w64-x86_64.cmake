# Cross build for 64-bit Windows with Debian's mingw-w64, posix thread model
# (std::thread and std::mutex need it). Everything is linked statically, so the
# executables need no DLLs beside them.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DZARN_WINDOWS_DEPS=<prefix of scripts/build-windows-deps>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZARN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZARN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZARN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZARN_MINGW_TRIPLE}-windres)

# Where the Windows builds of PCRE2, libdeflate and GoogleTest are installed.
if(NOT ZARN_WINDOWS_DEPS AND DEFINED ENV{ZARN_WINDOWS_DEPS})
  set(ZARN_WINDOWS_DEPS $ENV{ZARN_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${ZARN_MINGW_TRIPLE} ${ZARN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZARN_WINDOWS_DEPS)

# pkg-config must see only the Windows libraries, never the host's.
if(ZARN_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${ZARN_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# zlib's static library, not its import library.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
