# vemo_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [PROGRAMS ...]): a
# GoogleTest executable whose cases are registered in CTest one by one.
# PROGRAMS names the built programs (vemo-launcher, vemo-unlock) the tests
# run, so they are built before the tests.
function(vemo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROGRAMS" ${ARGN})
  # Without VEMO_BUILD_E2E the tests that launch real sandboxes are left out
  # of the build (the target stays, so that the folders may still configure
  # it) and out of CTest.
  if(NOT VEMO_BUILD_E2E AND "e2e" IN_LIST T_LABELS)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} vemo_testkit GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${VEMO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vemo_testkit GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  foreach(prog ${T_PROGRAMS})
    set_property(GLOBAL APPEND PROPERTY VEMO_TEST_PROGRAM_DEPS "${name}:${prog}")
  endforeach()
endfunction()

# vemo_module(<name> [DEPS targets...] [TEST_DEPS targets...] [TEST_LABELS labels...]
#             [TEST_PROGRAMS programs...])
# Called from packaging/launcher/src/<name>/CMakeLists.txt. Builds the
# folder's *.cpp (not *_test.cpp) into the static library vemo_<name>, and its
# *_test.cpp files into the test executable launcher_<name>_test. Each module
# is its own library so that a module's tests build from that module and the
# ones it names, nothing else.
function(vemo_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_LABELS;TEST_PROGRAMS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(vemo_${name} STATIC ${srcs})
  else()
    add_library(vemo_${name} INTERFACE)
  endif()
  get_target_property(kind vemo_${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(vemo_${name} INTERFACE ${VEMO_LAUNCHER_SRC})
    target_link_libraries(vemo_${name} INTERFACE vemo_base ${M_DEPS})
  else()
    target_include_directories(vemo_${name} PUBLIC ${VEMO_LAUNCHER_SRC})
    target_compile_options(vemo_${name} PRIVATE ${VEMO_WARNINGS})
    target_link_libraries(vemo_${name} PUBLIC vemo_base ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VEMO_LAUNCHER_MODULES vemo_${name})
  if(VEMO_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      vemo_add_test(launcher_${name}_test SOURCES ${tests} LIBS vemo_${name} ${M_TEST_DEPS}
                    LABELS ${M_TEST_LABELS} PROGRAMS ${M_TEST_PROGRAMS})
    endif()
  endif()
endfunction()
