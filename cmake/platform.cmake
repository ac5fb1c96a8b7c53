# Platform files sit beside each other as NAME_posix.cpp and NAME_windows.cpp, each implementing
# one small interface. cv_platform_sources(VAR) drops from the list in VAR the files of the
# platform that is not being built, so a module can list (or glob) both.
function(cv_platform_sources var)
  set(srcs ${${var}})
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()
