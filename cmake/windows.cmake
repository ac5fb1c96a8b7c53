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

# Windows' own libraries, for every program: sockets (mswsock for Asio's I/O completion ports), the interface list, random bytes and
# SHA-256, the HTTP client of the OpenPLC upload, the registry.
link_libraries(ws2_32 mswsock iphlpapi bcrypt winhttp advapi32)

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

# cv_windows_resources(TARGET DESCRIPTION TITLE): the version information (file and product
# version, product name, company), the icon and the application manifest (UTF-8 as the active
# code page, long paths, the supported Windows versions) of a program, compiled in with windres;
# and TITLE as its console window's title.
enable_language(RC)
function(cv_windows_resources target description title)
  get_target_property(out ${target} OUTPUT_NAME)
  if(NOT out)
    set(out ${target})
  endif()
  set(CV_RES_NAME ${out})
  set(CV_RES_FILE ${out}.exe)
  set(CV_RES_DESCRIPTION "${description}")
  set(CV_RES_VERSION_DOTTED ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  set(CV_RES_VERSION_COMMAS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
  set(CV_RES_ICON ${CMAKE_SOURCE_DIR}/packaging/windows/corvane-voza.ico)
  set(CV_RES_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${out}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.manifest.in ${CV_RES_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${out}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${out}.rc
                 ${CMAKE_SOURCE_DIR}/packaging/windows/console_title.cpp)
  target_compile_definitions(${target} PRIVATE "CV_CONSOLE_TITLE=L\"${title}\"")
  # windres reads the icon and the manifest while compiling: rebuild when either changes.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${out}.rc PROPERTIES
                              OBJECT_DEPENDS "${CV_RES_ICON};${CV_RES_MANIFEST}")
endfunction()
