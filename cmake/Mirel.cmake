include(GoogleTest)

# The variables by which a user's session names its registry, pipe folder and
# drive C (README.md). No test takes them from the shell that runs ctest:
# each test's environment drops them (MIREL_UNSET_USER_SETTINGS, for the
# property ENVIRONMENT_MODIFICATION, which acts after ENVIRONMENT), so that
# what a test leaves to the programs' defaults is its own.
set(MIREL_UNSET_USER_SETTINGS "MIREL_REGISTRY=unset:;MIREL_PIPE_DIR=unset:;MIREL_DRIVE_C=unset:")

# mirel_tests_leave_user_settings(): each test of this directory drops them,
# once its CMakeLists has been read. mirel_python_test asks for it; a
# directory whose tests come from add_test alone calls it itself (a
# GoogleTest program's cases, listed only when ctest runs, get it from
# mirel_gtest).
function(mirel_tests_leave_user_settings)
  cmake_language(DEFER GET_CALL_IDS ids)
  if(NOT "mirel_leave_user_settings" IN_LIST ids)
    cmake_language(DEFER ID mirel_leave_user_settings CALL mirel_drop_user_settings_here)
  endif()
endfunction()

function(mirel_drop_user_settings_here)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 ${MIREL_UNSET_USER_SETTINGS})
  endif()
endfunction()

# mirel_test_home(<test> <var>): the environment that gives a test a home,
# data and runtime folder of its own in its scratch folder, so that whatever
# a test leaves to the programs' defaults (the registry, drive C, the pipe
# folder) lands there and never in the user's.
function(mirel_test_home test var)
  set(scratch ${CMAKE_BINARY_DIR}/test-tmp/${test})
  file(MAKE_DIRECTORY ${scratch}/home/.local/share ${scratch}/run)
  file(CHMOD ${scratch}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(${var} "HOME=${scratch}/home;XDG_DATA_HOME=${scratch}/home/.local/share;XDG_RUNTIME_DIR=${scratch}/run" PARENT_SCOPE)
endfunction()

# mirel_gtest(<name> <target>): a GoogleTest program in build/tests whose
# cases ctest runs each as a test of its own, named <name>.Suite.Case and
# labelled <name> (ctest -L '^<name>$' runs them all). The program's main
# (tests/test_main.cpp) gives each case a scratch folder of its own below
# test-tmp/<name>/; the environment below is there for what runs before it.
# More environment for the cases: the program's property MIREL_TEST_ENVIRONMENT.
# The cases are listed when ctest starts (not when the program is built), so
# that building runs no test program.
function(mirel_gtest name target)
  target_link_libraries(${target} PRIVATE mirel_test_main GTest::gmock GTest::gtest
                        Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${target} TEST_PREFIX "${name}." TEST_LIST mirel_cases_${target}
                       NO_PRETTY_TYPES NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60)
  # The properties of every case, set once ctest has listed them (a list
  # given to gtest_discover_tests' PROPERTIES would lose its separators).
  set(scratch ${CMAKE_BINARY_DIR}/test-tmp/${name})
  mirel_test_home(${name} home)
  set(env "MIREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};MIREL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  string(APPEND env ";PYTHONPATH=${PROJECT_SOURCE_DIR}/tools/pycheck;MIREL_TEST_SCRATCH=${scratch}")
  string(APPEND env ";TEST_TMPDIR=${scratch};${home}")
  set(more "$<TARGET_PROPERTY:${target},MIREL_TEST_ENVIRONMENT>")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(GENERATE OUTPUT ${file} CONTENT "\
if(mirel_cases_${target})
  set_tests_properties(\${mirel_cases_${target}} PROPERTIES TIMEOUT ${MIREL_TEST_TIMEOUT} LABELS ${name}
    ENVIRONMENT \"${env}$<$<BOOL:${more}>:;${more}>\"
    ENVIRONMENT_MODIFICATION \"${MIREL_UNSET_USER_SETTINGS}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# mirel_library(<name> [DEPS libs...] [TEST_DEPS libs...])
#
# One library per folder: every *.cpp of the folder except *_test.cpp goes into
# the library; every *_test.cpp goes into one GoogleTest program (mirel_gtest).
function(mirel_library name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS" ${ARGN})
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
    target_link_libraries(${name}_test PRIVATE ${name} ${A_TEST_DEPS})
    mirel_gtest(${name} ${name}_test)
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
  add_test(NAME ${name} COMMAND ${MIREL_TEST_LAUNCHER} /usr/bin/python3 ${script} ${ARGN})
  mirel_test_home(${name} home)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${MIREL_TEST_TIMEOUT}
    ENVIRONMENT "MIREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};MIREL_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/tools/pycheck;${home}")
  mirel_tests_leave_user_settings()
endfunction()

# mirel_write_link_map(<file>): one line per target of the tree, "name<TAB>type<TAB>folder<TAB>what
# it links<TAB>its sources", for the check that the layers keep their dependency rule (tests/check_layers.py).
function(mirel_write_link_map file)
  set(lines "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
      elseif(type STREQUAL "UTILITY")
        set(links "")
      else()
        get_target_property(links ${t} LINK_LIBRARIES)
      endif()
      if(NOT links)
        set(links "")
      endif()
      set(sources "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
        get_target_property(sources ${t} SOURCES)
      endif()
      set(names "")
      foreach(s IN LISTS sources)
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir})
        file(RELATIVE_PATH s ${PROJECT_SOURCE_DIR} ${s})
        list(APPEND names ${s})
      endforeach()
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
      string(REPLACE ";" " " links "${links}")
      string(REPLACE ";" " " names "${names}")
      string(APPEND lines "${t}\t${type}\t${folder}\t${links}\t${names}\n")
    endforeach()
  endwhile()
  file(WRITE ${file} "${lines}")
endfunction()
