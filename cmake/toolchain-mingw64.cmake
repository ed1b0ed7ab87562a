# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers, POSIX thread
# model (g++-mingw-w64-x86-64-posix), so std::thread and std::mutex work.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NUV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NUV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NUV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NUV_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW sysroot only: the host's /usr/include
# must never reach a Windows compile. Header-only and prebuilt dependencies are
# named explicitly through NUV_WINDOWS_DEPS (see cmake/Dependencies.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${NUV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12's MinGW libstdc++.a defines std::type_info::operator== out of line, while
# C++23 makes it an inline constexpr function in <typeinfo>. A build without
# optimisation emits a second copy of it and the link fails with "multiple
# definition"; with optimisation every call is inlined. So the windows preset
# builds Release.
