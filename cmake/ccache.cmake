# Compiles go through ccache when it is installed (scripts/setup installs it), so a fresh clone of
# sources this machine has built already mostly hits the cache. A clone lives in another folder:
# ccache rewrites paths under the source folder to relative ones before it hashes, and the debug
# information names that folder as "." (so gdb, started in the checkout, finds the sources), which
# keeps the build folder out of the hash. -DTOLVA_CCACHE=OFF compiles without it.
option(TOLVA_CCACHE "Compile through ccache when it is installed" ON)
find_program(TOLVA_CCACHE_PROGRAM ccache)
if(TOLVA_CCACHE AND TOLVA_CCACHE_PROGRAM)
  # The precompiled headers are made and used through ccache too; it can only see their macros and
  # their headers' times through sloppiness.
  set(launcher ${CMAKE_BINARY_DIR}/ccache-launcher)
  file(CONFIGURE OUTPUT ${launcher} @ONLY CONTENT [[#!/bin/sh
export CCACHE_BASEDIR='@PROJECT_SOURCE_DIR@'
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
exec '@TOLVA_CCACHE_PROGRAM@' "$@"
]])
  file(CHMOD ${launcher} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
endif()
