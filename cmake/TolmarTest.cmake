# A program run under Wine that ends on an unhandled exception prints this
# line; its exit status is no guide (seen: 5, 3 and 0 for the same fault), so
# the line fails the test, also when a child of the test program printed it.
set(TOLMAR_CRASH_LINE "wine: Unhandled ")

# tolmar_test_properties(NAME [PREFIX p] [LOCKS a b] [ENVIRONMENT k=v ...] [TIMEOUT s] [COST s])
# What every test run under Wine gets: the crash line fails it; TIMEOUT (default
# 300 s, several times what the longest test takes on two busy cores, so a
# hang costs minutes, not a CI run); COST, about its seconds on an idle
# machine, so that ctest -j starts the long tests first (without one it keeps
# the order of declaration).
# PREFIX runs the test in the Wine prefix $BUILD_DIR/wineprefix-p instead of
# the main one: its own wineserver, desktop and display (scripts/wine-session.sh
# starts one for each prefix listed in $BUILD_DIR/wine-prefixes). Registry
# keys, window classes, named objects, the clipboard and the cursor are the
# prefix's own, so its LOCKS (what the test shares with others in the same
# prefix) are taken as "p:lock", and tests of different prefixes run side by
# side. Files outside the prefix (the build folder, /tmp) are shared by all.
function(tolmar_test_properties name)
  cmake_parse_arguments(T "" "PREFIX;TIMEOUT;COST" "LOCKS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} FAIL_REGULAR_EXPRESSION "${TOLMAR_CRASH_LINE}")
  if(T_PREFIX)
    set(prefix ${CMAKE_BINARY_DIR}/wineprefix-${T_PREFIX})
    list(APPEND T_ENVIRONMENT "WINEPREFIX=${prefix}")
    list(TRANSFORM T_LOCKS PREPEND "${T_PREFIX}:")
    set_property(GLOBAL APPEND PROPERTY TOLMAR_TEST_PREFIXES ${prefix})
  endif()
  foreach(property COST ENVIRONMENT)
    if(T_${property})
      set_tests_properties(${name} PROPERTIES ${property} "${T_${property}}")
    endif()
  endforeach()
  if(T_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
endfunction()

# Writes $BUILD_DIR/wine-prefixes: the prefixes the tests named with PREFIX,
# one a line. Called once, after every test is declared.
function(tolmar_write_test_prefixes)
  get_property(prefixes GLOBAL PROPERTY TOLMAR_TEST_PREFIXES)
  set(text "")
  if(prefixes)
    list(REMOVE_DUPLICATES prefixes)
    list(JOIN prefixes "\n" text)
    string(APPEND text "\n")
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-prefixes CONTENT "${text}" @ONLY)
endfunction()

# tolmar_add_gtest(NAME SOURCES a.cpp ... [WINVER win10] [PREFIX p] [LOCKS a b] [LIBS x] [TIMEOUT s] [COST s])
# One GoogleTest program linked with the module's library, run under Wine as one
# ctest test. WINVER makes Wine report that Windows version for this program.
function(tolmar_add_gtest name)
  cmake_parse_arguments(T "" "WINVER;PREFIX;TIMEOUT;COST" "SOURCES;LOCKS;LIBS;DEPENDS" ${ARGN})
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
  set(props "")
  foreach(property PREFIX TIMEOUT COST)
    if(T_${property})
      list(APPEND props ${property} ${T_${property}})
    endif()
  endforeach()
  tolmar_test_properties(${name} ENVIRONMENT ${env} LOCKS ${T_LOCKS} ${props})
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
