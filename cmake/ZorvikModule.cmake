# zorvik_module(<name> DIR <dir> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One module is one folder: every *.cpp in it (but *_test.cpp) builds the static
# library <name>; every *_test.cpp builds one test program <name>_tests whose
# cases are discovered by CTest, so each test runs in its own process.
# A folder that holds only headers gives an interface library.
function(zorvik_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS "${M_DIR}/*.cpp")
  file(GLOB test_sources CONFIGURE_DEPENDS "${M_DIR}/*_test.cpp")
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${ZORVIK_INCLUDE_DIRS})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ZORVIK_INCLUDE_DIRS})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()

  if(ZORVIK_BUILD_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE ZORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
