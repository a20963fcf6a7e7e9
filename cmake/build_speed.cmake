# How the tree is compiled and linked, applied by name once every target is
# defined, so that targets added or renamed later get it as well:
# - every `tests_*` program compiles its sources in unity batches, all of
#   them over one precompiled header shared with tarnwick_test_support;
# - every `tarnwick_*` library of several sources precompiles the system
#   and third-party headers that many of its sources include (Asio,
#   OpenSSL, JSON, fmt, the standard library), and compiles its sources in
#   unity batches as well;
# - the test programs link with lld when it is installed, and as
#   position-dependent programs.
# None of it changes what a program does; the options turn it off.
#
# What a source must avoid, since it is compiled as one with the other
# sources of its target (any of them: batches change as files come and go):
# - a file-local name (anonymous namespace, `static`, a namespace-scope
#   constant or alias) that another source of the same target also defines
#   or declares: two `corrupt()` helpers stop the build, and worse, two
#   `parse()` of different parameters silently become one overload set in
#   which a call can pick the other file's. Name file-local helpers after
#   what they do in that file (`corrupt_ring`, `kHttp2BodyPiece`);
# - a file-local name equal to one a header declares in the same namespace;
# - a `using` declaration or `using namespace` at namespace scope that
#   brings in a name another source of the target uses for something else;
# - a `#define` before an `#include`, or one left defined at the end.
# Off by default at -O3 (Release), where g++ 12 warns falsely about std::string
# copies inlined from a precompiled header or from another source of the
# batch.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  option(TARNWICK_PCH "Precompile the headers many sources of a target include" OFF)
else()
  option(TARNWICK_PCH "Precompile the headers many sources of a target include" ON)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  option(TARNWICK_UNITY_LIBRARIES "Compile the sources of each library together in batches" OFF)
else()
  option(TARNWICK_UNITY_LIBRARIES "Compile the sources of each library together in batches" ON)
endif()
option(TARNWICK_UNITY_TESTS "Compile the sources of each test program together in batches" ON)
set(TARNWICK_UNITY_BATCH 16 CACHE STRING "Sources of a test program or library compiled as one")
# Options of the test programs' own code only, after the build type's: most
# of their compile time is code generation for gtest and the fixtures, while
# the libraries they test keep every option. For example -Og in place of -O2,
# or -fno-sanitize=null,alignment, the checks that instrument every access
# and take a third of a sanitized test source's compile time.
set(TARNWICK_TEST_OPTIONS "" CACHE STRING "Compile options of the test programs' own sources (empty: none)")
# Test programs compiled one source at a time, for a program whose sources
# cannot yet be told apart (see "What a source must avoid" below).
set(TARNWICK_UNITY_APART)

# A precompiled header pays for itself from this many sources on.
set(TARNWICK_PCH_MIN_SOURCES 3)

function(tarnwick_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tarnwick_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The C++ sources of `targets`, as absolute paths.
function(tarnwick_cxx_sources out)
  set(files)
  foreach(target IN LISTS ARGN)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.cpp$")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
        list(APPEND files ${path})
      endif()
    endforeach()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The sources and headers in the folders of `sources`.
function(tarnwick_folder_files out)
  set(folders)
  foreach(source IN LISTS ARGN)
    cmake_path(GET source PARENT_PATH folder)
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(files)
  foreach(folder IN LISTS folders)
    file(GLOB found ${folder}/*.cpp ${folder}/*.hpp)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The `<...>` headers with a folder in their name (third-party ones such as
# <boost/asio/awaitable.hpp>, not the system's <sys/...>) that the headers in `files` include, or that
# at least a sixth of the sources do, in the order first seen. Project
# headers are included with quotes and never taken.
function(tarnwick_shared_headers out)
  set(seen)
  set(taken)
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} lines REGEX "^#include <[^>/]+/[^>]+>")
    list(TRANSFORM lines REPLACE "^#include (<[^>]+>).*" "\\1")
    list(FILTER lines EXCLUDE REGEX "^<(arpa|linux|net|netinet|sys)/")
    list(REMOVE_DUPLICATES lines)
    foreach(header IN LISTS lines)
      string(MAKE_C_IDENTIFIER "${header}" key)
      if(NOT DEFINED count_${key})
        set(count_${key} 0)
        list(APPEND seen ${header})
      endif()
      math(EXPR count_${key} "${count_${key}} + 1")
      if(file MATCHES "\\.hpp$")
        list(APPEND taken ${header})
      endif()
    endforeach()
  endforeach()
  list(LENGTH ARGN total)
  set(headers)
  foreach(header IN LISTS seen)
    string(MAKE_C_IDENTIFIER "${header}" key)
    math(EXPR share "${count_${key}} * 6")
    if(header IN_LIST taken OR (count_${key} GREATER_EQUAL 2 AND share GREATER_EQUAL total))
      list(APPEND headers ${header})
    endif()
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# Whether `target` links `wanted`, directly or through the libraries it links.
function(tarnwick_links target wanted out)
  set(pending ${target})
  set(visited)
  set(found FALSE)
  while(pending AND NOT found)
    list(POP_FRONT pending current)
    if(current IN_LIST visited OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND visited ${current})
    # The target's own links, then what its libraries pass on.
    if(current STREQUAL target)
      get_target_property(links ${current} LINK_LIBRARIES)
    else()
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(link IN LISTS links)
      if(link STREQUAL wanted)
        set(found TRUE)
      elseif(link AND NOT link MATCHES "^\\$<")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# What a target of `sources` precompiles: JSON and fmt when it links them,
# and the third-party headers shared in its folders; nothing when fmt would
# be all (it is light). No standard header is added: one a source does not
# include can change what its calls find (std::quoted by argument lookup).
function(tarnwick_pch_headers target out)
  set(headers)
  foreach(pair "nlohmann_json::nlohmann_json|<nlohmann/json.hpp>" "tarnwick_fmt|<fmt/format.h>")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 library)
    list(GET pair 1 header)
    tarnwick_links(${target} ${library} linked)
    if(linked)
      list(APPEND headers ${header})
    endif()
  endforeach()
  tarnwick_folder_files(files ${ARGN})
  tarnwick_shared_headers(shared ${files})
  list(APPEND headers ${shared})
  list(REMOVE_DUPLICATES headers)
  if(headers STREQUAL "<fmt/format.h>")
    set(headers)
  endif()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

function(tarnwick_apply_build_speed)
  tarnwick_targets_under(${CMAKE_SOURCE_DIR} targets)
  find_program(TARNWICK_LLD ld.lld)
  set(tests)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target MATCHES "^tests_" AND type STREQUAL "EXECUTABLE")
      list(APPEND tests ${target})
      if(TARNWICK_UNITY_TESTS AND NOT target IN_LIST TARNWICK_UNITY_APART)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNWICK_UNITY_BATCH})
      endif()
      if(TARNWICK_LLD)
        target_link_options(${target} PRIVATE -fuse-ld=lld)
      endif()
      # Position-dependent: under the sanitizers a test program holds millions
      # of pointers to its checks' descriptors, each a relocation to write at
      # link time and to apply at every start (once per test).
      target_link_options(${target} PRIVATE -no-pie)
      if(TARNWICK_TEST_OPTIONS)
        target_compile_options(${target} PRIVATE ${TARNWICK_TEST_OPTIONS})
      endif()
    elseif(target MATCHES "^tarnwick_" AND type STREQUAL "STATIC_LIBRARY"
           AND NOT target STREQUAL "tarnwick_test_support")
      tarnwick_cxx_sources(sources ${target})
      list(LENGTH sources count)
      if(TARNWICK_UNITY_LIBRARIES AND count GREATER 1)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNWICK_UNITY_BATCH})
        # Joined, a source is no longer the main file, and g++ takes the
        # frame of a coroutine over a file-local type for a header's type
        # that other sources might see differently; each source is still
        # its own, and the names are kept apart as above.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
          target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        endif()
      endif()
      if(TARNWICK_PCH AND count GREATER_EQUAL TARNWICK_PCH_MIN_SOURCES)
        tarnwick_pch_headers(${target} headers ${sources})
        if(headers)
          target_precompile_headers(${target} PRIVATE ${headers})
        endif()
      endif()
    endif()
  endforeach()
  # The support library shares the test programs' header, so their options.
  if(TARNWICK_TEST_OPTIONS AND TARGET tarnwick_test_support)
    target_compile_options(tarnwick_test_support PRIVATE ${TARNWICK_TEST_OPTIONS})
  endif()
  # One header for all test programs: they are compiled alike, through the
  # support library they all link.
  if(TARNWICK_PCH AND tests AND TARGET tarnwick_test_support)
    tarnwick_cxx_sources(sources tarnwick_test_support ${tests})
    tarnwick_pch_headers(tarnwick_test_support headers ${sources})
    target_precompile_headers(tarnwick_test_support PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${headers})
    foreach(target IN LISTS tests)
      target_precompile_headers(${target} REUSE_FROM tarnwick_test_support)
    endforeach()
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarnwick_apply_build_speed)
