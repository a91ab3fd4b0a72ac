# ferni_component(<name>
#   SOURCES <files...>      library sources of this component
#   TESTS <files...>        its unit tests (GoogleTest), gathered into <group>_tests
#   DEPS <targets...>       what it links against (public)
#   GROUP <group>)          the library group it belongs to (ferni_lib, ferni_core, ...)
#
# Each component is a static library named <group>_<name>; the group is an
# interface library over all its components, and the group's tests form one
# executable <group>_tests (link time adds up, so not one per file). A component
# also gets <group>_<name>_tests, built only on request, for quick iteration.
function(ferni_component name)
  cmake_parse_arguments(C "" "GROUP" "SOURCES;TESTS;DEPS" ${ARGN})
  if(NOT C_GROUP)
    message(FATAL_ERROR "ferni_component(${name}): GROUP missing")
  endif()
  set(target ${C_GROUP}_${name})
  add_library(${target} STATIC ${C_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${C_DEPS})
  target_precompile_headers(${target} REUSE_FROM ferni_pch)
  set_property(GLOBAL APPEND PROPERTY ${C_GROUP}_COMPONENTS ${target})
  if(NOT C_GROUP STREQUAL "ferni_lib")
    set_property(GLOBAL APPEND PROPERTY FERNI_WHOLE_ARCHIVE_COMPONENTS ${target})
  endif()

  if(FERNI_TESTS AND C_TESTS)
    list(TRANSFORM C_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_property(GLOBAL APPEND PROPERTY ${C_GROUP}_TESTS ${C_TESTS})
    set_property(GLOBAL APPEND PROPERTY ${C_GROUP}_TEST_DEPS ${target})
    add_executable(${target}_tests EXCLUDE_FROM_ALL ${C_TESTS})
    target_link_libraries(${target}_tests PRIVATE ${target} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target}_tests REUSE_FROM ferni_test_pch)
    set_property(GLOBAL APPEND PROPERTY FERNI_LINK_TARGETS ${target}_tests)
  endif()
endfunction()

# ferni_group(<group>) ties the components of a group together; call it after
# every component of the group has been declared.
function(ferni_group group)
  get_property(components GLOBAL PROPERTY ${group}_COMPONENTS)
  add_library(${group} INTERFACE)
  if(group STREQUAL "ferni_lib")
    target_link_libraries(${group} INTERFACE ${components})
  else()
    # Modules register themselves from static initialisers, which a linker
    # drops from archives unless the whole archive is taken.
    foreach(c ${components})
      target_link_libraries(${group} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${c}>")
    endforeach()
  endif()
  get_property(tests GLOBAL PROPERTY ${group}_TESTS)
  if(FERNI_TESTS AND tests)
    add_executable(${group}_tests ${tests})
    target_link_libraries(${group}_tests PRIVATE ${group} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${group}_tests REUSE_FROM ferni_test_pch)
    add_test(NAME ${group} COMMAND ${group}_tests --gtest_brief=1)
    set_property(GLOBAL APPEND PROPERTY FERNI_LINK_TARGETS ${group}_tests)
  endif()
endfunction()

# ferni_link_target(<target>): an executable that links registering groups.
function(ferni_link_target target)
  set_property(GLOBAL APPEND PROPERTY FERNI_LINK_TARGETS ${target})
endfunction()

# Called once at the end: a component reached both through its group (whole
# archive) and as another component's plain dependency is linked whole.
function(ferni_finalize_links)
  get_property(targets GLOBAL PROPERTY FERNI_LINK_TARGETS)
  get_property(components GLOBAL PROPERTY FERNI_WHOLE_ARCHIVE_COMPONENTS)
  foreach(t ${targets})
    foreach(c ${components})
      set_property(TARGET ${t} PROPERTY LINK_LIBRARY_OVERRIDE_${c} WHOLE_ARCHIVE)
    endforeach()
  endforeach()
endfunction()

# ferni_folder_component(<name> GROUP <group> [DEPS <targets...>])
# A component made of every .cc file of the calling folder: *_test.cc files are
# its tests, *_bench.cc files are ignored here, the rest its sources.
function(ferni_folder_component name)
  cmake_parse_arguments(C "" "GROUP" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "_(test|bench|fuzz)\\.cc$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  ferni_component(${name} GROUP ${C_GROUP} SOURCES ${sources} TESTS ${tests} DEPS ${C_DEPS})
endfunction()
