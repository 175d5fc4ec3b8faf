# Cross build for 64-bit Arm with Debian's cross compiler; programs (tests,
# and the test listing at build time) run under qemu-user.
#
# REDEZUR_AARCH64_SYSROOT (a cache value or the environment): a folder with
# Debian's arm64 libraries and headers unpacked (scripts/aarch64-sysroot.sh).
# Its headers come after the compiler's own, as /usr/include does on a
# native system; the linker and, under qemu, the loader find its libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# REDEZUR_AARCH64_CLANG=ON compiles with clang for the same target (as
# Android's toolchain does), against the cross compiler's C++ library.
if(NOT DEFINED REDEZUR_AARCH64_CLANG AND DEFINED ENV{REDEZUR_AARCH64_CLANG})
  set(REDEZUR_AARCH64_CLANG $ENV{REDEZUR_AARCH64_CLANG})
endif()
if(REDEZUR_AARCH64_CLANG)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
  set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
else()
  set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
endif()

if(NOT REDEZUR_AARCH64_SYSROOT AND DEFINED ENV{REDEZUR_AARCH64_SYSROOT})
  set(REDEZUR_AARCH64_SYSROOT $ENV{REDEZUR_AARCH64_SYSROOT})
endif()
# The compiler checks run in projects of their own, which see only these.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES REDEZUR_AARCH64_SYSROOT REDEZUR_AARCH64_CLANG)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
find_program(REDEZUR_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${REDEZUR_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
if(REDEZUR_AARCH64_SYSROOT)
  set(sysroot ${REDEZUR_AARCH64_SYSROOT})
  set(libdir ${sysroot}/usr/lib/aarch64-linux-gnu)
  list(APPEND CMAKE_FIND_ROOT_PATH ${sysroot})
  set(CMAKE_C_FLAGS_INIT "-idirafter ${sysroot}/usr/include/aarch64-linux-gnu -idirafter ${sysroot}/usr/include")
  set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
  # A library's own dependencies (libcrypto of libssl) are found there too.
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${libdir} -Wl,-rpath-link,${libdir}")
  endforeach()
  set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig:${sysroot}/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${sysroot})
  # Only the tested program sees the arm64 libraries; the native peers it
  # starts skip them as of another machine.
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${libdir})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
