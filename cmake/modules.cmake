# The module libraries (base, net, modbus, ws, server) and their build settings, shared by the
# product's build (the top-level CMakeLists.txt) and the fuzz build (fuzz/CMakeLists.txt), so
# that both compile the same files with the same settings. The including project has found the
# libraries the modules use and set CV_TESTS; cv_add_modules() then adds the modules.

get_filename_component(CV_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# The web application's own HTTPS origins, always served. Replace these placeholders with the
# real origins of the Corvane web application when building a release.
set(CV_BUILTIN_ORIGINS
    "https://corvane.com;https://www.corvane.com;https://app.corvane.com;https://beta.corvane.com;https://staging.corvane.com"
    CACHE STRING "Five HTTPS origins of the Corvane web application, separated by semicolons")
# Factory login of the OpenPLC runtime, sent when the browser leaves the user name empty.
set(CV_OPENPLC_DEFAULT_USER "openplc" CACHE STRING "OpenPLC user name used when none is given")
set(CV_OPENPLC_DEFAULT_PASS "openplc" CACHE STRING "OpenPLC password used when no user name is given")

include_directories(${CV_ROOT})
# Asio and Beast are compiled once, in net/asio_impl.cpp, not in every file that uses them.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
include(${CV_ROOT}/cmake/platform.cmake)

# cv_test(NAME [SERIAL] SOURCES... [LIBS libs...] [LABELS labels...]): one GoogleTest binary, its
# cases run by CTest (labelled, for `ctest -L`, when LABELS are given; alone, when SERIAL).
# Nothing when CV_TESTS is off.
function(cv_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT CV_TESTS)
    return()
  endif()
  if(WIN32)
    cv_windows_test(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels "")
  if(T_LABELS)
    set(labels LABELS "${T_LABELS}")
  endif()
  set(serial "")
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "CV_BUILD_DIR=${CMAKE_BINARY_DIR}" ${labels} ${serial})
endfunction()

# cv_add_modules([EXCLUDE_FROM_ALL]): the module libraries, in their own folders of the build
# tree (the same as the source tree's). With EXCLUDE_FROM_ALL only what a target links is built.
macro(cv_add_modules)
  foreach(m base net modbus ws server)
    add_subdirectory(${CV_ROOT}/${m} ${CMAKE_BINARY_DIR}/${m} ${ARGN})
  endforeach()
endmacro()
