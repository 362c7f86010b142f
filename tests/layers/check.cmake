# Configures the probe project once, then builds each of its "top" components alone: those
# that link the component whose header they include must build, the one that does not must
# fail on that very include. Last, a copy of the probe with a header that no component names
# must fail to configure.
foreach(variable PROBE WORK HELPERS GENERATOR CXX)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${PROBE} -B ${WORK} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
          -DTALLIO_HELPERS=${HELPERS}
  RESULT_VARIABLE configured OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "The probe project did not configure:\n${output}")
endif()

# <target>:<builds or fails>
foreach(case tallio_top_linked:builds tallio_top_through:builds tallio_top_unlinked:fails)
  string(REPLACE ":" ";" case ${case})
  list(GET case 0 target)
  list(GET case 1 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${WORK} --target ${target}
    RESULT_VARIABLE built OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "builds" AND NOT built EQUAL 0)
    message(FATAL_ERROR "${target} links what it includes but did not build:\n${output}")
  endif()
  if(expected STREQUAL "fails")
    if(built EQUAL 0)
      message(FATAL_ERROR "${target} includes base/One.h without linking its component, yet it built")
    endif()
    if(NOT output MATCHES "base/One\\.h")
      message(FATAL_ERROR "${target} failed, but not on its include of base/One.h:\n${output}")
    endif()
  endif()
  message(STATUS "${target}: ${expected} as it should")
endforeach()

set(stray ${WORK}/stray)
file(COPY ${PROBE}/ DESTINATION ${stray}/source)
file(WRITE ${stray}/source/Tallio_for_Mac/base/Stray.h "#pragma once\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${stray}/source -B ${stray}/build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
          -DTALLIO_HELPERS=${HELPERS}
  RESULT_VARIABLE configured OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(configured EQUAL 0 OR NOT output MATCHES "base/Stray\\.h belongs to no component")
  message(FATAL_ERROR "A header that no component names did not stop the configuration:\n${output}")
endif()
message(STATUS "a header of no component: refused as it should")
