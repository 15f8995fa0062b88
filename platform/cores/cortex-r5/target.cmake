# The Cortex-R5 under an Arm semihosting host: flags for every target
# program, and the start-up, fault handling and cycle counter linked into
# each, for a target whose target.json names this core. The core's variants
# (fpu.cmake, board.cmake) include this file (see below).

# The target's own flags from its target.json (cortex-r5's: ARMv7-R in ARM
# state with its hardware divide, software floating point).
set(KEST_CPU_FLAGS ${KEST_TARGET_CPU_FLAGS}
    CACHE STRING "Code generation flags for the target programs")
# Optimisation flags: a configuration's own when given (-DKEST_OPT_FLAGS=...),
# otherwise the target's baseline configuration's, read at every configure.
if(NOT DEFINED KEST_OPT_FLAGS)
    include(${PROJECT_SOURCE_DIR}/platform/cmake/baseline.cmake)
    kest_baseline_opt_flags(KEST_OPT_FLAGS KEST_DEFAULT_CONFIGURATION ${KEST_TARGET_CONFIGS_DIR})
endif()

add_library(kest_target INTERFACE)
# The recorded switches let the tools report how a program was built from
# the program alone; they change no code.
target_compile_options(kest_target INTERFACE ${KEST_CPU_FLAGS} ${KEST_OPT_FLAGS}
    -frecord-gcc-switches)
# A variant (fpu.cmake for the R5F, board.cmake for a board) sets, before
# including this file: KEST_PLACEMENT, its link options placing the program
# in memory, and KEST_PLACEMENT_FILES, the linker scripts they read;
# KEST_START_UP, its start-up sources; KEST_RESET_ENTRY, the symbol the
# reset vector enters (newlib's _start unless its start-up comes first).
if(NOT DEFINED KEST_PLACEMENT)
    # RAM from the default linker script's address; the exception vectors
    # must sit at address 0, where the core looks.
    set(KEST_PLACEMENT -Wl,--section-start=.kest_vectors=0)
endif()
if(NOT DEFINED KEST_RESET_ENTRY)
    set(KEST_RESET_ENTRY _start)
endif()
# The core's cycle counter between the program's two clock readings,
# reported on its error stream (counter.c); the program's source is the same
# either way.
option(KEST_CYCLE_COUNTER "Report the core's cycle counter between the clock readings" ON)

# Loaders (QEMU's, GDB's) start the program at its entry point, not at the
# reset vector: both are the reset entry, unless the program's KEST_ENTRY
# property names another.
set(kest_entry $<TARGET_PROPERTY:KEST_ENTRY>)
target_link_options(kest_target INTERFACE ${KEST_CPU_FLAGS} --specs=rdimon.specs
    ${KEST_PLACEMENT} -Wl,--entry=$<IF:$<BOOL:${kest_entry}>,${kest_entry},${KEST_RESET_ENTRY}>)
if(KEST_CYCLE_COUNTER)
    target_link_options(kest_target INTERFACE -Wl,--wrap=time)
endif()

enable_language(ASM)
add_library(kest_platform OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/vectors.S
    ${CMAKE_CURRENT_LIST_DIR}/fault.c
    ${KEST_START_UP})
if(KEST_CYCLE_COUNTER)
    target_sources(kest_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/counter.c)
endif()
# The core takes exceptions in ARM state, so the handlers stay ARM code
# even when the program is built for Thumb.
target_compile_options(kest_platform PRIVATE ${KEST_CPU_FLAGS} -marm -O2)
target_compile_definitions(kest_platform PRIVATE KEST_RESET_ENTRY=${KEST_RESET_ENTRY})
target_include_directories(kest_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# The entry of preflight's program, a Thumb instruction before the reset entry.
set(KEST_THUMB_ENTRY ${CMAKE_CURRENT_LIST_DIR}/thumb_entry.S)

# Which configuration of ./kestralon compare or which preset a build tree
# was made for; the tools report it with every result.
set(KEST_CONFIGURATION "" CACHE STRING "Configuration of the target this tree builds, if any")
set(KEST_PRESET "" CACHE STRING "CMake preset this tree was configured with, if any")
# The default build is the baseline configuration's build, and is named so.
if(NOT KEST_CONFIGURATION AND KEST_DEFAULT_CONFIGURATION)
    set(KEST_CONFIGURATION ${KEST_DEFAULT_CONFIGURATION})
endif()

# kest_add_target_program(NAME SOURCES...): a program for the target,
# written to NAME.elf with the start-up and fault handling linked in.
# Beside it, NAME.build.json says how it was built: the ELF keeps the
# compiler's switches but not the link flags. It is copied there after each
# link, so it never describes a program the build failed to make.
function(kest_add_target_program name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE kest_target kest_platform)
    set_target_properties(${name} PROPERTIES SUFFIX .elf)
    if(KEST_PLACEMENT_FILES)
        # A changed linker script links the program again.
        set_target_properties(${name} PROPERTIES LINK_DEPENDS "${KEST_PLACEMENT_FILES}")
    endif()
    # The flags as the compiler and the linker get them: the toolchain's
    # CMAKE_*_FLAGS first, then the program's own (kest_target's included).
    separate_arguments(cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
    separate_arguments(linker_flags UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
    set(compile "$<FILTER:${cxx_flags};$<TARGET_PROPERTY:${name},COMPILE_OPTIONS>,EXCLUDE,^$>")
    set(link "$<FILTER:${linker_flags};$<TARGET_PROPERTY:${name},LINK_OPTIONS>,EXCLUDE,^$>")
    set(info "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.build.json")
    file(GENERATE OUTPUT "${info}" CONTENT "{
  \"schema\": \"kestralon-build/1\",
  \"program\": \"$<TARGET_FILE_NAME:${name}>\",
  \"configuration\": \"${KEST_CONFIGURATION}\",
  \"preset\": \"${KEST_PRESET}\",
  \"toolchain_file\": \"${CMAKE_TOOLCHAIN_FILE}\",
  \"compiler\": \"${CMAKE_CXX_COMPILER}\",
  \"compiler_id\": \"${CMAKE_CXX_COMPILER_ID}\",
  \"compiler_version\": \"${CMAKE_CXX_COMPILER_VERSION}\",
  \"compile_flags\": [$<$<BOOL:${compile}>:\"$<JOIN:${compile},\"$<COMMA> \">\">],
  \"link_flags\": [$<$<BOOL:${link}>:\"$<JOIN:${link},\"$<COMMA> \">\">]
}
")
    # A changed description (a configure that names another configuration)
    # links the program again, so the copy beside it follows.
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${info}")
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy "${info}" "$<TARGET_FILE_DIR:${name}>/${name}.build.json"
        VERBATIM)
endfunction()
