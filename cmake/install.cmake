# What `cmake --install` puts where, the man pages, and the Debian package (CPack).
# Included at the end of the top-level CMakeLists.txt, once every target exists.
#
#   bin/                               corvane-voza, cvl-sim
#   share/man/man1/                    corvane-voza.1.gz, cvl-sim.1.gz (from the programs' -h)
#   share/corvane-voza/web/            the example page (with the chart library when installed)
#   share/doc/corvane-voza/            README.md, LICENSE, copyright, changelog.gz, docs/ (the
#                                      protocol reference, the picture, development notes),
#                                      examples/sim/ (a register map for cvl-sim)
#   share/lintian/overrides/           corvane-voza, when packaging/lintian-overrides exists
#   share/applications/                corvane-voza.desktop (the bridge in a terminal window)
#   lib/systemd/user/                  corvane-voza.service (not enabled)
#
# `cmake --install` takes what the build folder has built: a folder where only the two programs
# were built (./dev run's build-run/) installs them and the page, and says which parts it leaves
# out because they were not built.
include(GNUInstallDirs)

set(CV_PACKAGE_NAME corvane-voza)
set(CV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CV_PACKAGE_NAME})
set(CV_WEBDIR ${CMAKE_INSTALL_DATADIR}/${CV_PACKAGE_NAME}/web)

# cv_install_built(DESTINATION FILE...): installs each FILE that the build has made, and names
# the others as left out (they are built by `cmake --build` of the whole folder).
function(cv_install_built dest)
  foreach(f ${ARGN})
    install(CODE "
      if(EXISTS \"${f}\")
        file(INSTALL \"${f}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${dest}\"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      else()
        message(STATUS \"Not built, so not installed: ${f}\")
      endif()")
  endforeach()
endfunction()

foreach(prog corvane-voza cvl-sim)
  install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
  install(CODE "
    if(NOT EXISTS \"$<TARGET_FILE:${prog}>\")
      message(STATUS \"Not built, so not installed: $<TARGET_FILE:${prog}>\")
    endif()")
endforeach()

# The example page as it is served, without its npm folder and npm's files; of node_modules
# only the chart library's built files (and its licence) are taken, when they were installed.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/web/ DESTINATION ${CV_WEBDIR}
        PATTERN node_modules EXCLUDE
        PATTERN package.json EXCLUDE
        PATTERN package-lock.json EXCLUDE)
# Whether it is there is known only when installing (npm may run after configuring), and an
# absent library must leave no empty folders behind.
set(cv_uplot ${CMAKE_SOURCE_DIR}/examples/web/node_modules/uplot)
install(CODE "
  if(EXISTS \"${cv_uplot}/dist\")
    file(INSTALL \"${cv_uplot}/dist\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CV_WEBDIR}/node_modules/uplot\")
    if(EXISTS \"${cv_uplot}/LICENSE\")
      file(INSTALL \"${cv_uplot}/LICENSE\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CV_WEBDIR}/node_modules/uplot\")
    endif()
  endif()")

# The README keeps its relative links: docs/ goes beside it.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CV_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/protocol.md ${CMAKE_SOURCE_DIR}/docs/example-page.png
              ${CMAKE_SOURCE_DIR}/docs/development.md ${CMAKE_SOURCE_DIR}/docs/benchmarks.md
        DESTINATION ${CV_DOCDIR}/docs OPTIONAL)

# The bridge for Linux desktops: a launcher that opens it in a terminal window (where its
# pairing codes appear), and a systemd user unit that the user may turn on.
if(NOT WIN32)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/corvane-voza.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/corvane-voza.service DESTINATION lib/systemd/user)
endif()
# The simulator's register-map example and the description of the map format.
if(EXISTS ${CMAKE_SOURCE_DIR}/examples/sim)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/sim/ DESTINATION ${CV_DOCDIR}/examples/sim)
endif()

# Man pages, written at build time from each program's own usage text (cmake/manpage.cmake) and
# the hand-written parts in packaging/NAME.1.in. They need the programs to run on the build
# machine, so a cross build and the sanitizer builds go without them.
if(CMAKE_CROSSCOMPILING OR CV_SANITIZE OR CV_TSAN)
  set(cv_manpages_default OFF)
else()
  set(cv_manpages_default ON)
endif()
option(CV_MANPAGES "Write the man pages from the programs' usage texts" ${cv_manpages_default})
if(CV_MANPAGES)
  set(cv_man_outputs "")
  foreach(prog corvane-voza cvl-sim)
    set(out ${CMAKE_BINARY_DIR}/man/${prog}.1.gz)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${prog}>
              -DTEMPLATE=${CMAKE_SOURCE_DIR}/packaging/${prog}.1.in -DOUTPUT=${out}
              -DVERSION=${PROJECT_VERSION} -DDATADIR=${CMAKE_INSTALL_FULL_DATADIR} -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
      DEPENDS ${prog} ${CMAKE_SOURCE_DIR}/packaging/${prog}.1.in ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
      COMMENT "Writing the man page of ${prog}"
      VERBATIM)
    list(APPEND cv_man_outputs ${out})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${cv_man_outputs})
  cv_install_built(${CMAKE_INSTALL_MANDIR}/man1 ${cv_man_outputs})
else()
  install(CODE "message(STATUS \"Man pages: not written in this build folder (CV_MANPAGES is OFF), so not installed\")")
endif()

# The Debian package: `cpack -G DEB` in a release build folder (./dev package does it).
if(NOT WIN32)
  # A placeholder like the built-in origins: name the real maintainer when building a release.
  set(CV_PACKAGE_MAINTAINER "Corvane Voza developers <voza@corvane.com>"
      CACHE STRING "Maintainer named in the Debian package")

  # What Debian wants beside every package's files: the copyright of everything built in or
  # shipped (machine-readable), and the changelog of this native package (no Debian revision),
  # compressed without a time in its header. Written when configuring, so every build folder
  # has them.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  find_program(GZIP gzip REQUIRED)
  execute_process(COMMAND ${GZIP} -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz RESULT_VARIABLE cv_rc)
  if(NOT cv_rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n of the changelog ended with ${cv_rc}")
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CV_DOCDIR})
  # lintian's overrides, each with its reason on the line above; none are needed today.
  if(EXISTS ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${CV_PACKAGE_NAME})
  endif()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME ${CV_PACKAGE_NAME})
  set(CPACK_PACKAGE_VENDOR "Corvane")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bridge from web pages in the browser to Modbus PLCs")
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
      "Corvane Voza runs on the user's own computer and lets the Corvane web\n"
      "application, open in a browser there, reach industrial controllers: the\n"
      "page talks JSON over a WebSocket on 127.0.0.1, and corvane-voza reads and\n"
      "writes PLCs over Modbus TCP and Modbus RTU, scans networks for Modbus\n"
      "devices, sends raw RTU frames on serial ports and uploads programs to an\n"
      "OpenPLC runtime. Sites are paired once with a code shown in the bridge's\n"
      "window, and devices outside the local network are reached only when the\n"
      "user allows them.\n"
      ".\n"
      "cvl-sim simulates a Modbus TCP device with changing values, to try it all\n"
      "without hardware. An example page is included.")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CV_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies come from the programs' shared libraries (dpkg-shlibdeps), plus the libraries
  # they load by name when needed: libcurl for the OpenPLC upload (a feature the bridge always
  # offers), libnotify for the pairing code as a desktop notification (the console shows it in
  # any case).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnotify4")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_SOURCE_GENERATOR "")
  include(CPack)
endif()
