# Every dependency comes from a Debian package (see scripts/install-deps).
# SQLite is compiled from the amalgamation of Debian testing's source package, the same in
# every build (cmake/Sqlite.cmake), and so is FTXUI from its source package, for `nuv watch`
# (cmake/Ftxui.cmake). The Windows cross build gets GoogleTest from
# scripts/build-windows-deps, which builds it from Debian's sources into NUV_WINDOWS_DEPS,
# and finds the header-only libraries linked there too: the host's /usr/include must never
# be on a Windows compile line.
include(${CMAKE_CURRENT_LIST_DIR}/Sqlite.cmake)
if(NUV_BUILD_CLI)
  include(${CMAKE_CURRENT_LIST_DIR}/Ftxui.cmake)
endif()

if(WIN32 AND NUV_WINDOWS_DEPS)
  if(NOT EXISTS ${NUV_WINDOWS_DEPS}/.built)
    message(FATAL_ERROR "NUV_WINDOWS_DEPS=${NUV_WINDOWS_DEPS} is not built: run scripts/build-windows-deps")
  endif()
  add_library(nuv_windows_headers INTERFACE)
  target_include_directories(nuv_windows_headers SYSTEM INTERFACE ${NUV_WINDOWS_DEPS}/include)

  add_library(nlohmann_json::nlohmann_json ALIAS nuv_windows_headers)
  add_library(nuv_asio INTERFACE)
  target_link_libraries(nuv_asio INTERFACE nuv_windows_headers ws2_32 mswsock)
  add_library(nuv::asio ALIAS nuv_asio)
  add_library(CLI11::CLI11 ALIAS nuv_windows_headers)
  add_library(nuv::tomlplusplus ALIAS nuv_windows_headers)

  if(NUV_BUILD_TESTS)
    find_package(GTest REQUIRED CONFIG PATHS ${NUV_WINDOWS_DEPS} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(NUV_BUILD_BENCH)
    message(FATAL_ERROR "benchmarks are not part of the Windows cross build")
  endif()
  return()
endif()

find_package(nlohmann_json 3.10 REQUIRED)

# Standalone Asio is header-only and ships no CMake package.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(nuv_asio INTERFACE)
target_include_directories(nuv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
add_library(nuv::asio ALIAS nuv_asio)

if(NUV_BUILD_CLI)
  # The NATS C client (libnats-dev) for nuv-bridge. Its CMake package names a static library
  # Debian does not ship, so the shared one is found by hand; without it nuv is built with no
  # bridge and `nuv bridge` says so.
  find_path(NATS_INCLUDE_DIR nats/nats.h)
  find_library(NATS_LIBRARY nats)
  if(NATS_INCLUDE_DIR AND NATS_LIBRARY)
    add_library(nuv_nats INTERFACE)
    target_include_directories(nuv_nats SYSTEM INTERFACE ${NATS_INCLUDE_DIR})
    target_link_libraries(nuv_nats INTERFACE ${NATS_LIBRARY})
    add_library(nuv::nats ALIAS nuv_nats)
  else()
    message(WARNING "libnats-dev not found: nuv is built without `nuv bridge`")
  endif()
  find_package(CLI11 REQUIRED)
  # toml++ (libtomlplusplus-dev) used header-only, so that no shared library comes with it.
  find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
  add_library(nuv_tomlplusplus INTERFACE)
  target_include_directories(nuv_tomlplusplus SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIR})
  add_library(nuv::tomlplusplus ALIAS nuv_tomlplusplus)
endif()
if(NUV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NUV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
