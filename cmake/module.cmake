# mv_module(NAME DEPS ...): one static library per module from every .cpp in its folder
# (except those named after EXCLUDE), namespace mv::NAME, headers included as "NAME/header.hpp"
# from src/.
function(mv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM globbed ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(mv_${name} STATIC ${globbed} ${M_SOURCES})
  target_include_directories(mv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(mv_${name} PUBLIC ${M_DEPS})
endfunction()

# mv_test(NAME DEPS ...): one GoogleTest executable from every .cpp in the calling folder;
# each test case becomes a CTest test. Sources under a `programs/` folder are left out: they are
# the helper programs a test starts as child processes, each an executable of its own.
function(mv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  file(GLOB_RECURSE globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER globbed EXCLUDE REGEX "/programs/")
  add_executable(${name} ${globbed} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE mv_test_support ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The ";" between the two variables must survive being passed on as a list.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "MV_SOURCE_DIR=${PROJECT_SOURCE_DIR}\\;MV_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# mv_program_module(NAME SOURCES ... MAP FILE DEPS ...): one of the program's loadable modules, a
# shared object built beside the program (the program opens it from its own folder with
# loadable::load_module). It reaches the program only through its table: --no-undefined keeps it
# so, and the version script FILE exports its entry point only. NAME_linked is the module linked
# in, for tests that find it in the process (kept although nothing names its symbols).
function(mv_program_module name)
  cmake_parse_arguments(M "" "MAP" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${M_DEPS})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src/startup
    LINK_DEPENDS ${M_MAP})
  target_link_options(${name} PRIVATE LINKER:--no-undefined LINKER:--version-script=${M_MAP})
  add_library(${name}_linked INTERFACE)
  target_link_libraries(${name}_linked INTERFACE ${name})
  target_link_options(${name}_linked INTERFACE LINKER:--no-as-needed)
endfunction()
