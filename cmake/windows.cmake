# The Windows build's libraries (included by the top-level CMakeLists.txt when cross-building
# with cmake/mingw-w64.cmake).
#
# Debian carries no Windows builds of OpenSSL, libcurl, RE2, libserialport or libmodbus; the
# programs use Windows' own APIs instead (BCrypt, WinHTTP, the communications API, Winsock 2).
# The header-only libraries come from the Linux system's headers, each folder exposed on its
# own through a private include folder of symlinks: putting /usr/include itself on the include
# path would pull glibc's headers in ahead of MinGW's.

set(CV_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${CV_WINDOWS_INCLUDE})
foreach(lib boost nlohmann fmt)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: install the Linux build's packages first (./dev setup)")
  endif()
  file(CREATE_LINK /usr/include/${lib} ${CV_WINDOWS_INCLUDE}/${lib} SYMBOLIC)
endforeach()

add_library(cv_windows_headers INTERFACE)
target_include_directories(cv_windows_headers SYSTEM INTERFACE ${CV_WINDOWS_INCLUDE})

# The names the modules link against on Linux, as header-only targets.
add_library(Boost::headers ALIAS cv_windows_headers)
add_library(nlohmann_json::nlohmann_json ALIAS cv_windows_headers)
add_library(cv_fmt_header_only INTERFACE)
target_link_libraries(cv_fmt_header_only INTERFACE cv_windows_headers)
target_compile_definitions(cv_fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt-header-only ALIAS cv_fmt_header_only)
add_library(fmt::fmt ALIAS cv_fmt_header_only)

# Windows 10 and later; no min/max macros from <windows.h>; its lean form (winsock2.h is
# included where needed, never the old winsock.h).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# Windows' own libraries, for every program: sockets, the interface list, random bytes and
# SHA-256, the HTTP client of the OpenPLC upload, the registry.
link_libraries(ws2_32 iphlpapi bcrypt winhttp advapi32)

# Everything static (the C++ runtime and the threads library inside the .exe): the toolchain
# file links with -static already; this keeps the Linux build's variable meaningful here.
set(CV_STATIC_CXX_RUNTIME -static)

# GoogleTest and GoogleMock from their sources (Debian ships them for building like this).
if(CV_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest's own build names its targets GTest::gtest, GTest::gmock, ... as on Linux.
endif()

# Unit-test binaries not built for Windows, each with its reason. A binary is left out only
# when its code cannot exist there; cases Wine cannot carry are skipped inside the tests.
set(CV_WINDOWS_SKIPPED_TESTS
    # libmodbus, the reference peer of these tests, has no Windows build in Debian.
    modbus_test modbus_rtu_test
    # Drive their peers through POSIX calls (termios ptys, BSD sockets, mkdtemp and setenv);
    # the Windows side of what they test runs in the process-level suites under Wine.
    server_serial_test server_scan_test server_pairing_test
)

# cv_windows_test(NAME SOURCES ... LIBS ...): cv_test for Windows. The binary runs whole under
# Wine as one CTest test (one Wine start per binary, not per case). Libraries that exist only
# on Linux are dropped from LIBS.
function(cv_windows_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(name IN_LIST CV_WINDOWS_SKIPPED_TESTS)
    return()
  endif()
  set(libs "")
  foreach(l ${T_LIBS})
    if(NOT l MATCHES "^(PkgConfig|OpenSSL|CURL)::")
      list(APPEND libs ${l})
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${libs} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
                       ENVIRONMENT "CV_BUILD_DIR=${CMAKE_BINARY_DIR};WINEDEBUG=-all")
endfunction()
