# FTXUI, the terminal-UI library of `nuv watch`, compiled here from the tree that
# scripts/build-ftxui unpacks from Debian testing's ftxui source package: the same library in
# every preset, the Windows cross build included (FTXUI drives the Windows console itself).
#
# Only its three static libraries are built (screen, dom, component), and only because the
# front ends link them: tests, examples, docs and install rules stay off. It is third-party
# code: its include directories are SYSTEM and its own warnings never become our errors (-w, as
# for SQLite). Debug presets compile it -O1 without debug information: its objects stay small
# and the view stays quick in a Debug build. Sanitizer flags still reach it, so that
# ThreadSanitizer sees the threads it runs.

set(NUV_FTXUI_DIR ${PROJECT_SOURCE_DIR}/build/ftxui/current CACHE PATH
  "Directory with the FTXUI source tree from scripts/build-ftxui")
if(NOT EXISTS ${NUV_FTXUI_DIR}/CMakeLists.txt OR NOT EXISTS ${NUV_FTXUI_DIR}/include/ftxui)
  message(FATAL_ERROR "No FTXUI source in ${NUV_FTXUI_DIR}: run scripts/build-ftxui "
    "(scripts/install-deps and every make target run it)")
endif()

set(FTXUI_QUIET ON CACHE BOOL "" FORCE)
set(FTXUI_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(FTXUI_BUILD_DOCS OFF CACHE BOOL "" FORCE)
set(FTXUI_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(FTXUI_BUILD_TESTS_FUZZER OFF CACHE BOOL "" FORCE)
set(FTXUI_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
set(FTXUI_CLANG_TIDY OFF CACHE BOOL "" FORCE)
set(FTXUI_ENABLE_COVERAGE OFF CACHE BOOL "" FORCE)
set(FTXUI_DEV_WARNINGS OFF CACHE BOOL "" FORCE)
add_subdirectory(${NUV_FTXUI_DIR} ${CMAKE_BINARY_DIR}/ftxui EXCLUDE_FROM_ALL SYSTEM)

foreach(library screen dom component)
  target_compile_options(${library} PRIVATE -w)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${library} PRIVATE -O1 -g0)
  endif()
endforeach()
message(STATUS "FTXUI from ${NUV_FTXUI_DIR}")
