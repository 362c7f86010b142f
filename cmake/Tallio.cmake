# Helpers shared by every subsystem.
#
# A subsystem library (tallio_<subsystem>) is an INTERFACE target that links the
# components of its folder. Each component is a static library of its own, declared
# in a <component>.cmake file beside its sources, so that one component can be built
# and tested without the others.
#
# Code sees only the headers of the components it links. Each component's headers are
# staged, as links to the sources, in <build>/include/<target>/<subsystem>/, and that folder
# is the component's one include path of ours, public: its own sources and whatever links
# it (directly or through another component) include "<subsystem>/<name>.h" from there, and
# an include of a component that is not linked fails to build. A component's headers are
# the .h beside each of its .cpp sources, the .h files among its sources and those it names
# under HEADERS; every header of a subsystem's folder belongs to exactly one component.

function(tallio_warnings target)
  # Clang has no counterpart of GCC's -Wshadow=local (its -Wshadow also takes in parameters
  # named after fields, which the code does on purpose): the GCC build checks shadowing.
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor)
  # Stricter checks the code already passes; the GCC-only ones are ones clang does not know.
  set(gnu_only -Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wsuggest-override)
  target_compile_options(${target} PRIVATE -Woverloaded-virtual -Wextra-semi -Wold-style-cast -Wcast-qual -Wformat=2
    -Wundef "$<$<CXX_COMPILER_ID:GNU>:${gnu_only}>")
  if(TALLIO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(TALLIO_CLANG_TIDY)
    set_target_properties(${target} PROPERTIES CXX_CLANG_TIDY clang-tidy)
  endif()
endfunction()

# tallio_subsystem(<name>): declares tallio_<name> and includes every *.cmake of the
# calling folder, in name order.
macro(tallio_subsystem name)
  add_library(tallio_${name} INTERFACE)
  file(GLOB _tallio_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _tallio_parts)
  foreach(_part IN LISTS _tallio_parts)
    include(${_part})
  endforeach()
  tallio_check_headers_staged(${name})
endmacro()

# Fails the configuration when a header of the calling folder belongs to no component of
# `subsystem` (nothing could include it) or to more than one.
function(tallio_check_headers_staged subsystem)
  get_property(staged GLOBAL PROPERTY TALLIO_STAGED_HEADERS_${subsystem})
  file(GLOB headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header IN LISTS headers)
    list(FIND staged ${header} index)
    if(index EQUAL -1)
      message(FATAL_ERROR "${subsystem}/${header} belongs to no component: name it under HEADERS of the "
                          "component it is part of")
    endif()
  endforeach()
  set(seen)
  foreach(header IN LISTS staged)
    if(header IN_LIST seen)
      message(FATAL_ERROR "${subsystem}/${header} is staged by two components")
    endif()
    list(APPEND seen ${header})
  endforeach()
endfunction()

# Links the component's headers into its staging folder (see the top of this file) and makes
# that folder its public include path. A header that does not exist is an error.
function(tallio_stage_headers target subsystem)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${subsystem})
  foreach(header IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${target}: no header ${subsystem}/${header}")
    endif()
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${subsystem}/${header} SYMBOLIC)
    set_property(GLOBAL APPEND PROPERTY TALLIO_STAGED_HEADERS_${subsystem} ${header})
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# tallio_component(<subsystem> <component> SOURCES ... [HEADERS ...] [LINK ...])
function(tallio_component subsystem component)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;LINK" ${ARGN})
  set(target tallio_${subsystem}_${component})
  add_library(${target} STATIC ${ARG_SOURCES})
  set(headers ${ARG_HEADERS})
  foreach(source IN LISTS ARG_SOURCES)
    if(source MATCHES "\\.h$")
      list(APPEND headers ${source})
    elseif(source MATCHES "\\.cpp$")
      string(REGEX REPLACE "\\.cpp$" ".h" header ${source})
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
        list(APPEND headers ${header})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES headers)
  tallio_stage_headers(${target} ${subsystem} ${headers})
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  tallio_warnings(${target})
  target_link_libraries(tallio_${subsystem} INTERFACE ${target})
endfunction()

# The longest a single test case may run before ctest stops it and reports a failure; a
# case that waits for something that never comes fails here instead of hanging the suite.
set(TALLIO_TEST_TIMEOUT 120 CACHE STRING "Time-out of one test case, in seconds")

include(GoogleTest)

# tallio_test(<name> SOURCES ... [LINK ...] [OWN_MAIN]): one GoogleTest executable whose cases
# ctest runs one by one (named <name>.<Suite>.<Case>), so that a failure names its case and
# cases run in parallel. Unless OWN_MAIN is given it uses the shared main, which creates a
# QCoreApplication.
function(tallio_test name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} tallio_test_support GTest::gmock)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE tallio_test_main)
  endif()
  tallio_warnings(${name})
  # The cases are listed when ctest starts, so a build without a display or with sanitizers
  # lists them the same way it runs them.
  gtest_discover_tests(${name}
    TEST_PREFIX ${name}.
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES
      TIMEOUT ${TALLIO_TEST_TIMEOUT}
      # Two variables without a list, which the discovery would split apart.
      ENVIRONMENT QT_QPA_PLATFORM=offscreen
      ENVIRONMENT_MODIFICATION LC_ALL=set:C.UTF-8)
endfunction()
