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
# Compile-time options: only what nuv uses, and what makes every short process cheaper. Every
# command and hook is a process of its own that opens a connection or three, so instruction
# counts of whole processes (callgrind, bench/README.md "SQLite's options") decide; the figures
# below are the change they made to the floor of `nuv send`, `nuv inbox` and the post-tool look
# (bench/cli_floor.c), each against the same amalgamation with SQLite's defaults.
#   SQLITE_THREADSAFE=1   The store opens every connection with SQLITE_OPEN_NOMUTEX: SQLite's
#                         multi-thread mode, where each connection is used by one thread at a
#                         time and SQLite still guards its shared state (the page cache, the
#                         file locks of one process). That needs a thread-safe build; with 0,
#                         threads on one home would share unguarded state. (The default.)
#   SQLITE_SECURE_DELETE  Deleted rows (delivered and expired messages) are overwritten with
#                         zeros in the file, so that a message's body does not stay readable on
#                         the disk after it is gone. It costs 2.4% of an inbox that takes two
#                         messages (661,127 instructions against 645,699 without it) and nothing
#                         measurable in a send or a look (598,730 against 598,707).
#   SQLITE_OMIT_LOAD_EXTENSION
#                         nuv loads no extensions: no loader of shared objects in the tool.
#   SQLITE_DEFAULT_MEMSTATUS=0
#                         No memory statistics, which nuv never asks for: every allocation then
#                         skips a global mutex and two counters.
#   SQLITE_OMIT_DEPRECATED, SQLITE_OMIT_SHARED_CACHE, SQLITE_OMIT_PROGRESS_CALLBACK,
#   SQLITE_OMIT_DECLTYPE  Interfaces nuv never calls; without the shared cache an open does not
#                         search the list of shared caches, and a statement keeps no declared
#                         types. None of these removes a keyword, so the generated parser fits.
#   SQLITE_DQS=0          A double-quoted word is an identifier, never a string: no statement of
#                         nuv quotes a string so, and a misspelt column is then an error.
#   SQLITE_USE_ALLOCA, SQLITE_MAX_EXPR_DEPTH=0
#                         Scratch space on the stack, and no depth count of every expression.
# Together, against SQLite's defaults: send 598,730 instructions against 647,990 (-7.6%), inbox
# taking one message 651,440 against 676,731 (-3.7%), the prompt hook's look 466,514 against
# 499,259 (-6.6%). Debian's options, which nuv had before, cost +5.2%, +7.4% and +6.8% on the
# same three (681,537, 726,879 and 533,238).
# Left out since nuv does not use them: Debian's SQL dialect and limits (UPDATE/DELETE ... LIMIT,
# the math functions, LIKE on blobs, 250,000 variables, 25 schema retries; no statement of nuv
# uses them) and URI file names by default (the store asks for SQLITE_OPEN_URI on each open,
# with paths that are never URIs). The amalgamation's parser is still generated with the
# UPDATE/DELETE LIMIT rules (scripts/build-sqlite); without the define those rules end in
# SQLite's own error, and regenerating every cached amalgamation is not worth a parser table.
# WAL, extended result codes on open (SQLITE_OPEN_EXRESCODE), RETURNING and the JSON functions
# are part of every build of this version. SQLite is always compiled -O2, as Debian compiles it,
# in Debug presets too: the tests then run at the speed of a real installation, and the
# benchmarks' floors and the tool share the one library. The sanitizer and fuzz presets leave it
# uninstrumented, as the system library was: their flags are C++ flags, and a sanitized
# sqlite3.c takes many minutes to build.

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

# nuv_sqlite3_library(<target> <definitions...>): the amalgamation as a static library with the
# given compile-time options, -O2 and without warnings (third-party code: its warnings are not
# ours to turn into errors).
function(nuv_sqlite3_library target)
  add_library(${target} STATIC ${NUV_SQLITE_DIR}/sqlite3.c)
  target_include_directories(${target} SYSTEM PUBLIC ${NUV_SQLITE_DIR})
  target_compile_definitions(${target} PRIVATE ${ARGN})
  target_compile_options(${target} PRIVATE -w -O2)
  if(NOT WIN32)
    find_package(Threads REQUIRED)
    find_library(NUV_LIBM m)
    target_link_libraries(${target} PUBLIC Threads::Threads $<$<BOOL:${NUV_LIBM}>:${NUV_LIBM}>
                          ${CMAKE_DL_LIBS})
  endif()
endfunction()

set(NUV_SQLITE_OPTIONS
  SQLITE_THREADSAFE=1
  SQLITE_SECURE_DELETE
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_OMIT_PROGRESS_CALLBACK
  SQLITE_OMIT_DECLTYPE
  SQLITE_DQS=0
  SQLITE_USE_ALLOCA
  SQLITE_MAX_EXPR_DEPTH=0)
nuv_sqlite3_library(nuv_sqlite3 ${NUV_SQLITE_OPTIONS})
add_library(nuv::sqlite3 ALIAS nuv_sqlite3)
