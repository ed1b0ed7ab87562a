# SQLite, compiled here from the amalgamation that scripts/build-sqlite generates from Debian
# testing's sqlite3 source package, and linked statically into everything: the tool, the
# library, every test, the benchmarks and their floors, the fuzz targets, on Linux and in the
# Windows cross build. One SQLite, one version, everywhere; never the system's libsqlite3.
#
# Why: SQLite 3.7.0 to 3.51.2 can corrupt a database in WAL mode when connections in
# different processes write and checkpoint at the same moment, which is what many short-lived
# nuv processes on one spool do. 3.51.3 is the first release without that fault, so an older
# amalgamation is refused here as well as in the script.
#
# Compile-time options, and why each is there:
#   SQLITE_THREADSAFE=1   The store opens every connection with SQLITE_OPEN_NOMUTEX: SQLite's
#                         multi-thread mode, where each connection is used by one thread at a
#                         time and SQLite still guards its shared state (the page cache, the
#                         file locks of one process). That needs a thread-safe build; with 0,
#                         threads on one home would share unguarded state.
#   SQLITE_USE_URI=1      A file name starting "file:" is a URI, as in Debian's build and as
#                         the store's SQLITE_OPEN_URI asks anyway; the store hands SQLite
#                         absolute or "./"-prefixed paths, so a home path is never one.
#   SQLITE_SECURE_DELETE  Deleted rows (delivered and expired messages) are overwritten with
#                         zeros in the file, as in Debian's build.
#   SQLITE_ENABLE_UPDATE_DELETE_LIMIT, SQLITE_ENABLE_MATH_FUNCTIONS,
#   SQLITE_LIKE_DOESNT_MATCH_BLOBS, SQLITE_MAX_SCHEMA_RETRY=25, SQLITE_MAX_VARIABLE_NUMBER=250000
#                         The SQL dialect and limits of Debian's build, so that a statement
#                         behaves as it did against the system library (the LIMIT clause of
#                         UPDATE and DELETE also needs the parser generated with it, which the
#                         script does).
#   SQLITE_OMIT_LOAD_EXTENSION
#                         nuv loads no extensions; a statically linked tool has no use for a
#                         loader of shared objects.
# WAL, extended result codes on open (SQLITE_OPEN_EXRESCODE) and RETURNING are part of every
# build of this version. Debian's extensions nuv does not use (FTS, R*Tree, sessions, ...) are
# left out. SQLite is always compiled -O2, as Debian compiles it, in Debug presets too: the
# tests then run at the speed of a real installation, and the benchmarks' floors and the tool
# share the one library. The sanitizer and fuzz presets leave it uninstrumented, as the system
# library was: their flags are C++ flags, and a sanitized sqlite3.c takes many minutes to build.

set(NUV_SQLITE_DIR ${PROJECT_SOURCE_DIR}/build/sqlite/current CACHE PATH
  "Directory with the SQLite amalgamation (sqlite3.c, sqlite3.h) from scripts/build-sqlite")
if(NOT EXISTS ${NUV_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${NUV_SQLITE_DIR}/sqlite3.h)
  message(FATAL_ERROR "No SQLite amalgamation in ${NUV_SQLITE_DIR}: run scripts/build-sqlite "
    "(scripts/install-deps and every make target run it)")
endif()
file(STRINGS ${NUV_SQLITE_DIR}/sqlite3.h NUV_SQLITE_VERSION_LINE
  REGEX "^#define SQLITE_VERSION_NUMBER +[0-9]+")
string(REGEX MATCH "[0-9]+$" NUV_SQLITE_VERSION_NUMBER "${NUV_SQLITE_VERSION_LINE}")
if(NOT NUV_SQLITE_VERSION_NUMBER OR NUV_SQLITE_VERSION_NUMBER LESS 3051003)
  message(FATAL_ERROR "The SQLite amalgamation in ${NUV_SQLITE_DIR} is version "
    "'${NUV_SQLITE_VERSION_NUMBER}', older than 3.51.3, whose WAL mode can corrupt a database "
    "written and checkpointed by several processes at once: run scripts/build-sqlite --refresh")
endif()
message(STATUS "SQLite ${NUV_SQLITE_VERSION_NUMBER} from ${NUV_SQLITE_DIR}")

add_library(nuv_sqlite3 STATIC ${NUV_SQLITE_DIR}/sqlite3.c)
target_include_directories(nuv_sqlite3 SYSTEM PUBLIC ${NUV_SQLITE_DIR})
target_compile_definitions(nuv_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_USE_URI=1
  SQLITE_SECURE_DELETE
  SQLITE_ENABLE_UPDATE_DELETE_LIMIT
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_MAX_SCHEMA_RETRY=25
  SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_OMIT_LOAD_EXTENSION)
# Third-party code: its warnings are not ours to turn into errors.
target_compile_options(nuv_sqlite3 PRIVATE -w -O2)
if(NOT WIN32)
  find_package(Threads REQUIRED)
  find_library(NUV_LIBM m)
  target_link_libraries(nuv_sqlite3 PUBLIC Threads::Threads $<$<BOOL:${NUV_LIBM}>:${NUV_LIBM}>)
endif()
add_library(nuv::sqlite3 ALIAS nuv_sqlite3)
