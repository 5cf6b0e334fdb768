# Unity batches: each target's C++ files are compiled a few at a time as one unit, so what they
# share (json, fmt, the standard containers, gtest, our own headers) is parsed, instantiated and
# compiled once per batch instead of once per file. A clean build costs about half; touching one
# file recompiles its batch. -DTOLVA_UNITY=OFF compiles file by file, which suits a long
# edit-and-compile loop on one file.
#
# The batch files are our own rather than CMake's UNITY_BUILD: they include their sources by paths
# relative to the source folder (which is on every include path), so two checkouts of the same
# sources write identical batches and ccache serves a fresh clone from what another one built.
option(TOLVA_UNITY "Compile each target's C++ files in batches" ON)
set(TOLVA_UNITY_BATCH 8 CACHE STRING "C++ files per unity batch")

# tolva_unity(<target>): compiles <target>'s .cpp files in batches of TOLVA_UNITY_BATCH, in the
# order they were given. A library's *_impl.cpp (it compiles a header-only library's
# implementation, and must see those headers before anything else does) and a file with
# definitions of its own are compiled alone.
function(tolva_unity target)
  if(NOT TOLVA_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batch "")
  set(members "")
  set(count 0)
  set(index 0)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE full)
    cmake_path(GET full FILENAME name)
    get_source_file_property(definitions ${full} COMPILE_DEFINITIONS)
    # Generated files (the embedded page and module) are data, and live in the build folder.
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${full} generated)
    if(generated OR definitions OR name MATCHES "_impl\\.cpp$")
      continue()
    endif()
    cmake_path(RELATIVE_PATH full BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    string(APPEND batch "#include \"${relative}\"\n")
    list(APPEND members ${full})
    math(EXPR count "${count} + 1")
    if(count EQUAL TOLVA_UNITY_BATCH)
      _tolva_unity_write(${target} ${dir}/batch_${index}.cpp "${batch}" "${members}")
      set(batch "")
      set(members "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    _tolva_unity_write(${target} ${dir}/batch_${index}.cpp "${batch}" "${members}")
  endif()
endfunction()

# One batch: written only when its text changes (so an unchanged batch is not rebuilt), compiled
# in place of its members. A batch of one is left as the file itself.
function(_tolva_unity_write target file text members)
  list(LENGTH members n)
  if(n LESS 2)
    return()
  endif()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
  set_source_files_properties(${members} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${file})
endfunction()
