# Cross toolchain: Debian's clang for arm-none-eabi, compiling against
# newlib's headers. Programs are linked by the GNU driver so that the
# semihosting start-up (--specs=rdimon.specs), the multilib choice and the C
# library are exactly those of the GNU build (toolchain.cmake); only the
# code generator differs. CPU and ABI flags come from target.cmake.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KEST_CLANG_TARGET arm-none-eabi)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${KEST_CLANG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${KEST_CLANG_TARGET})
set(CMAKE_ASM_COMPILER_TARGET ${KEST_CLANG_TARGET})

# clang's bare-metal driver knows no system headers of its own.
set(KEST_NEWLIB_INCLUDE /usr/lib/arm-none-eabi/include)
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${KEST_NEWLIB_INCLUDE})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${KEST_NEWLIB_INCLUDE})

# GNU's arm-none-eabi ABI has enums only as wide as their values need;
# clang's default of 32 bits would not match newlib.
set(CMAKE_C_FLAGS_INIT -fshort-enums)
set(CMAKE_CXX_FLAGS_INIT -fshort-enums)

set(CMAKE_AR arm-none-eabi-ar)
set(CMAKE_RANLIB arm-none-eabi-ranlib)

# The GNU driver links; it gets the link options (CPU flags and specs) but
# not clang's compile flags such as --target, which it does not know.
set(KEST_GNU_LINKER arm-none-eabi-g++)
set(CMAKE_CXX_LINK_EXECUTABLE
    "${KEST_GNU_LINKER} <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_C_LINK_EXECUTABLE
    "${KEST_GNU_LINKER} <CMAKE_C_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

# A bare-metal executable cannot link without the start-up flags, so probe
# the compiler with a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
