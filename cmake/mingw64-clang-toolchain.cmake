# Cross build for 64-bit Windows with Debian's clang, against the same
# mingw-w64 headers, import libraries and posix-thread C++ runtime (libstdc++,
# libgcc, static winpthread) that the gcc toolchain uses.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_AR ${TOOLCHAIN_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOOLCHAIN_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${TOOLCHAIN_PREFIX}-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${TOOLCHAIN_PREFIX}-objdump)
set(CMAKE_SYSROOT /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The sysroot keeps clang to the mingw-w64 headers and libraries; without it
# clang also searches the build machine's own /usr/include.
# clang 14 looks for the gcc runtime in lib/gcc/<triple>/<version> and skips
# Debian's folder names ("12-posix", "12-win32"), which are no version number,
# so left alone it finds no libstdc++ at all. The posix gcc tells where its
# runtime lives, and that folder is handed over: the C++ headers (-isystem,
# searched before clang's own guesses under the sysroot, which do not exist),
# crtbegin.o/crtend.o (-B) and libstdc++/libgcc/libgcc_eh (-L). With -static
# the static winpthread (libpthread.a) of the sysroot is linked.
# The linker is binutils' (clang's default for this target), not lld: with
# Debian's lld 14, an exception thrown inside libstdc++ and caught in
# clang-built code unwinds to a garbage address under Wine (a string's
# reserve() that throws length_error is enough). clang + GNU ld and gcc + GNU
# ld unwind correctly. (gcc's -fuse-ld=lld gives no gcc + lld figure: collect2
# finds no x86_64-w64-mingw32-ld.lld and runs binutils' ld instead.)
execute_process(COMMAND ${TOOLCHAIN_PREFIX}-g++-posix -print-libgcc-file-name
  OUTPUT_VARIABLE _tolmar_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _tolmar_rc)
if(NOT _tolmar_rc EQUAL 0 OR NOT EXISTS "${_tolmar_libgcc}")
  message(FATAL_ERROR "${TOOLCHAIN_PREFIX}-g++-posix not found: clang uses its C++ runtime")
endif()
get_filename_component(TOLMAR_GCC_RUNTIME_DIR "${_tolmar_libgcc}" DIRECTORY)
set(_cxx_inc ${TOLMAR_GCC_RUNTIME_DIR}/include/c++)
set(CMAKE_CXX_FLAGS_INIT
  "-isystem ${_cxx_inc} -isystem ${_cxx_inc}/${TOOLCHAIN_PREFIX} -isystem ${_cxx_inc}/backward")
# gcc's posix thread model always links -lpthread; clang does so with -pthread.
set(_link "-B${TOLMAR_GCC_RUNTIME_DIR} -L${TOLMAR_GCC_RUNTIME_DIR} -pthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link}")

# This build is the checking build: undefined behaviour stops the program at
# the faulting instruction (no sanitizer runtime is linked), and the module's
# own code builds without a warning.
set(CMAKE_C_FLAGS_INIT "-fsanitize=undefined -fsanitize-trap=undefined")
string(APPEND CMAKE_CXX_FLAGS_INIT " -fsanitize=undefined -fsanitize-trap=undefined")
set(TOLMAR_WERROR ON CACHE BOOL "warnings are errors in src/")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
