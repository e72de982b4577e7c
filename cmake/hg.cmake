# hg_library(NAME SRCS ... DEPS ...): one static library per platform folder,
# also collected into the umbrella interface target hg_platform.
add_library(hg_platform INTERFACE)
function(hg_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  hg_existing(srcs ${A_SRCS})
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${A_NAME} STATIC ${srcs})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  target_link_libraries(hg_platform INTERFACE ${A_NAME})
endfunction()

# hg_test(NAME SRCS ... DEPS ...): a gtest binary registered with ctest.
function(hg_test)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  hg_existing(srcs ${A_SRCS})
  if(NOT srcs)
    add_executable(${A_NAME} ${CMAKE_SOURCE_DIR}/cmake/empty_test.cpp)
    return()
  endif()
  add_executable(${A_NAME} ${srcs})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# hg_subsystem(NAME SRCS ...): a subsystem folder's sources as an object
# library (hg_<name>, buildable on its own) that goes into hg_app.
# Listed files that do not exist yet are skipped (re-run cmake once they do).
function(hg_existing out)
  set(r)
  foreach(f ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      list(APPEND r ${f})
    endif()
  endforeach()
  set(${out} ${r} PARENT_SCOPE)
endfunction()

function(hg_subsystem)
  cmake_parse_arguments(A "" "NAME" "SRCS" ${ARGN})
  hg_existing(srcs ${A_SRCS})
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(hg_${A_NAME} OBJECT ${srcs})
  # Only third-party usage requirements: a folder compiles without waiting
  # for the platform libraries to build; hg_app links those.
  target_link_libraries(hg_${A_NAME} PRIVATE Boost::headers nlohmann_json::nlohmann_json OpenSSL::SSL
                        CURL::libcurl RocksDB::rocksdb-shared PkgConfig::SECP256K1 PkgConfig::VIPS ICU::uc)
  target_sources(hg_app PRIVATE $<TARGET_OBJECTS:hg_${A_NAME}>)
endfunction()
