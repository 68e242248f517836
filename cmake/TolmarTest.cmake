# A program run under Wine that ends on an unhandled exception prints this
# line; its exit status is no guide (seen: 5, 3 and 0 for the same fault), so
# the line fails the test, also when a child of the test program printed it.
set(TOLMAR_CRASH_LINE "wine: Unhandled ")

# tolmar_test_properties(NAME [TIMEOUT s] [COST s])
# What every test run under Wine gets: the crash line fails it; TIMEOUT (default
# 300 s, several times what the longest test takes on two busy cores, so a
# hang costs minutes, not a CI run); COST, about its seconds on an idle
# machine, so that ctest -j starts the long tests first (without one it keeps
# the order of declaration).
function(tolmar_test_properties name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} FAIL_REGULAR_EXPRESSION "${TOLMAR_CRASH_LINE}")
  if(T_COST)
    set_tests_properties(${name} PROPERTIES COST ${T_COST})
  endif()
endfunction()

# tolmar_add_gtest(NAME SOURCES a.cpp ... [WINVER win10] [LOCKS a b] [LIBS x] [TIMEOUT s] [COST s])
# One GoogleTest program linked with the module's library, run under Wine as one
# ctest test. WINVER makes Wine report that Windows version for this program.
function(tolmar_add_gtest name)
  cmake_parse_arguments(T "" "WINVER;TIMEOUT;COST" "SOURCES;LOCKS;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tolmar_core tolmar_gtest ${T_LIBS} ${TOLMAR_STATIC_LINK})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set(env "TOLMAR_BIN=${CMAKE_BINARY_DIR}/bin")
  if(T_WINVER)
    list(APPEND env "TOLMAR_WINVER=${T_WINVER}")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  if(T_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  set(props "")
  foreach(property TIMEOUT COST)
    if(T_${property})
      list(APPEND props ${property} ${T_${property}})
    endif()
  endforeach()
  tolmar_test_properties(${name} ${props})
endfunction()

# A plain Windows program used by tests (host programs, stand-ins).
function(tolmar_add_test_program name)
  cmake_parse_arguments(T "WINDOWS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_WINDOWS)
    set_target_properties(${name} PROPERTIES WIN32_EXECUTABLE ON)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${TOLMAR_STATIC_LINK})
endfunction()
