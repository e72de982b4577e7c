# hg_library(NAME SRCS ... DEPS ...): one static library per platform folder,
# also collected into the umbrella interface target hg_platform.
add_library(hg_platform INTERFACE)
function(hg_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SRCS})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  target_link_libraries(hg_platform INTERFACE ${A_NAME})
  hg_unity(${A_NAME})
endfunction()

# hg_test(NAME SRCS ... DEPS ...): a gtest binary registered with ctest;
# nothing when HG_BUILD_TESTS is off. Tests find the Node peers in
# HG_NODE_DIR and the reference texts and vectors in HG_REFS_DIR.
function(hg_test)
  if(NOT HG_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${A_NAME} PRIVATE HG_NODE_DIR="${CMAKE_SOURCE_DIR}/tests/node" HG_REFS_DIR="${HG_REFS_DIR}")
  hg_unity(${A_NAME})
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY HG_TESTS ${A_NAME})
endfunction()

# hg_subsystem(NAME SRCS ...): a subsystem folder's sources as an object
# library (hg_<name>, buildable on its own) that goes into hg_app.
function(hg_subsystem)
  cmake_parse_arguments(A "" "NAME" "SRCS" ${ARGN})
  add_library(hg_${A_NAME} OBJECT ${A_SRCS})
  # Only third-party usage requirements: a folder compiles without waiting
  # for the platform libraries to build; hg_app links those.
  target_link_libraries(hg_${A_NAME} PRIVATE Boost::headers nlohmann_json::nlohmann_json OpenSSL::SSL
                        CURL::libcurl RocksDB::rocksdb-shared PkgConfig::SECP256K1 PkgConfig::VIPS ICU::uc)
  target_sources(hg_app PRIVATE $<TARGET_OBJECTS:hg_${A_NAME}>)
  hg_unity(hg_${A_NAME})
endfunction()

# hg_unity(TARGET): with HG_UNITY on, the target's sources compile in batches
# of HG_UNITY_BATCH. In a batch each source is an included file, so GCC would
# report the anonymous-namespace types that the source's own classes and
# coroutine frames hold (-Wsubobject-linkage, meant for headers); and
# <unistd.h> comes first so that a source's own "extern char** environ"
# declares the same C variable. A source that cannot share a batch gets
# SKIP_UNITY_BUILD_INCLUSION.
function(hg_unity target)
  if(NOT HG_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HG_UNITY_BATCH}
                        UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <unistd.h>")
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# hg_unity_alone(SRCS...): sources of this folder that compile on their own,
# outside the unity batches (their file-local names clash with another
# source's of the same target).
function(hg_unity_alone)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
