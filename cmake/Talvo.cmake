# Shared helpers of the build.

# talvo_library(name SOURCES ... LIBS ...): a static library of one subsystem folder.
function(talvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TALVO_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# talvo_program(name SOURCES ... LIBS ...): one of the installed executables.
function(talvo_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TALVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION .)
endfunction()

# The test programs' own code is built for debugging whatever the tree's optimisation:
# -Og keeps it readable in gdb and built the whole RelWithDebInfo tree in 73% of the
# time -O2 took. Its debug information is line tables only (-g1): a failed test's or a
# hung campaign's stacks still name each function, file and line, and a test program
# compiles in three quarters of the time full information takes (test programs are
# most of a tree's build). The code under test keeps the tree's flags; a Debug tree
# keeps everything. Clang's -Og is -O1: with clang (the ASan tree) the test programs'
# own code is built at -O0, which under the sanitizers compiles in a third of the time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TALVO_TEST_OPT "$<$<NOT:$<CONFIG:Debug>>:-Og;-g1>")
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TALVO_TEST_OPT "$<$<NOT:$<CONFIG:Debug>>:-O0;-g1>")
endif()

# talvo_test(name LABEL unit|integration|e2e SOURCES ... LIBS ... [TIMEOUT s] [RESOURCE_LOCK l]
#            [ENVIRONMENT VAR=value] [COST s]):
# a GoogleTest executable whose cases are registered one by one with CTest. COST, the
# seconds its longest case takes, makes a parallel run start its cases first, before
# ctest has timings of its own (a fresh clone has none): a long case started last
# holds the whole run.
function(talvo_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;COST" "SOURCES;LIBS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TALVO_WARNINGS} ${TALVO_TEST_OPT})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The folder's tests also carry the suite (the folder name) as a label, for runs
  # over some suites only: ctest -L '^suite:(core|mail)$'.
  get_filename_component(suite ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set_property(DIRECTORY PROPERTY LABELS suite:${suite})
  set(props LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_COST)
    list(APPEND props COST ${A_COST})
  endif()
  # tests/CMakeLists.txt: the check that a run leaves the machine's settings alone.
  if(TALVO_TEST_FIXTURE)
    list(APPEND props FIXTURES_REQUIRED ${TALVO_TEST_FIXTURE})
  endif()
  if(A_ENVIRONMENT)
    # gtest_discover_tests splits a list value into separate properties, so a
    # second variable would be taken as a property name and silently lost.
    list(LENGTH A_ENVIRONMENT envCount)
    if(envCount GREATER 1)
      message(FATAL_ERROR "talvo_test(${name}): ENVIRONMENT takes one variable")
    endif()
    list(APPEND props ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # One target per label and per suite builds its tests and what they start
  # (tests_unit, tests_e2e, tests_suite_core, ...): a tree that runs some labels
  # builds only those.
  foreach(group ${A_LABEL} suite_${suite})
    if(NOT TARGET tests_${group})
      add_custom_target(tests_${group})
    endif()
    add_dependencies(tests_${group} ${name})
  endforeach()
endfunction()

# talvo_fuzz(name SOURCES ... LIBS ... CORPUS folder): a libFuzzer target, built only
# with -DTALVO_FUZZ=ON under clang (scripts/check fuzz). scripts/check runs it on a
# copy of its seed corpus, which it finds through <name>.corpus beside the program.
function(talvo_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT TALVO_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALVO_FUZZ needs clang (libFuzzer)")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TALVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus "corpus: ${A_CORPUS}\n")
endfunction()
