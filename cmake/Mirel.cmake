# mirel_library(<name> [DEPS libs...] [TEST_DEPS libs...])
#
# One library per folder: every *.cpp of the folder except *_test.cpp goes into
# the library; every *_test.cpp goes into one GoogleTest executable run by ctest.
function(mirel_library name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY MIREL_LIBRARIES ${name})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${A_TEST_DEPS}
                          GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name}_test)
    # The test's own scratch folder (GoogleTest's TempDir()): two runs of the
    # suite side by side, or a test beside another build's, never share a file.
    set(scratch ${CMAKE_BINARY_DIR}/test-tmp/${name})
    file(MAKE_DIRECTORY ${scratch})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300
      ENVIRONMENT "MIREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};MIREL_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/tools/pycheck;TEST_TMPDIR=${scratch}")
    if(A_TEST_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${A_TEST_LABELS}")
    endif()
  endif()
endfunction()

# mirel_program(<name> SOURCES files... [DEPS libs...]): a program in build/bin.
function(mirel_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
endfunction()

# mirel_python_test(<name> <script> [args...]): a check written in Python, run
# with Debian's interpreter, which sees python3-numpy and python3-scipy and
# the checks' shared module tools/pycheck/mirel_check.py.
function(mirel_python_test name script)
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "MIREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};MIREL_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/tools/pycheck")
endfunction()
