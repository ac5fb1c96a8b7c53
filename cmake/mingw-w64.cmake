# Cross-building the Windows programs on Linux with MinGW-w64 (the POSIX-threads flavour, so
# that std::thread, std::jthread and the rest of the standard thread library work):
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Everything is linked statically: the .exe files need no DLL beyond Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CV_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${CV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CV_MINGW_TRIPLE}-windres)
set(CMAKE_CXX_STANDARD 23)

# Libraries and headers for the target come only from the MinGW sysroot; the header-only
# libraries the project takes from the Linux system are exposed one folder at a time by the
# top-level CMakeLists.txt (never /usr/include itself: glibc's headers would shadow MinGW's).
set(CMAKE_FIND_ROOT_PATH /usr/${CV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine (CTest puts this in front of every test command).
find_program(CV_WINE NAMES wine wine64)
if(CV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CV_WINE})
endif()
