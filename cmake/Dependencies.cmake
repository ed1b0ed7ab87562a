# Every dependency comes from a Debian package (see scripts/install-deps).
# The Windows cross build gets SQLite and GoogleTest from scripts/build-windows-deps,
# which builds them from Debian's source packages into NUV_WINDOWS_DEPS.

find_package(nlohmann_json 3.10 REQUIRED)

if(WIN32 AND NUV_WINDOWS_DEPS)
  add_library(nuv_sqlite3 STATIC IMPORTED GLOBAL)
  set_target_properties(nuv_sqlite3 PROPERTIES
    IMPORTED_LOCATION ${NUV_WINDOWS_DEPS}/lib/libsqlite3.a
    INTERFACE_INCLUDE_DIRECTORIES ${NUV_WINDOWS_DEPS}/include)
  add_library(nuv::sqlite3 ALIAS nuv_sqlite3)
else()
  find_package(SQLite3 REQUIRED)
  add_library(nuv::sqlite3 ALIAS SQLite::SQLite3)
endif()

# Standalone Asio is header-only and ships no CMake package.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(nuv_asio INTERFACE)
target_include_directories(nuv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
add_library(nuv::asio ALIAS nuv_asio)

if(NUV_BUILD_CLI)
  find_package(CLI11 REQUIRED)
endif()
if(NUV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NUV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
