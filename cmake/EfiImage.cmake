# Builds the freestanding AArch64 EFI image with custom commands, so that every
# flag that reaches the image is spelled out here and nothing of the host
# toolchain's defaults (runtime library, sanitizers, start files) leaks in.
#
#   add_efi_image(NAME <target> TOOLCHAIN clang|gcc OUTPUT <file.efi>
#                 LINKER_SCRIPT <file.ld> SOURCES <files...> [CHECK_ARGS <args...>])
#
# The image is compiled, linked at 0 into <file>.elf with a dynamic array the
# linker writes, flattened into <file.efi>, and checked by imagecheck (headers
# and layout) and codecheck.py (the instructions); a file that fails a check is
# never left under the output name.

set(EFI_CXX_FLAGS
    -std=c++20 -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -fno-jump-tables
    -fPIE -fvisibility=hidden -fno-common -fno-ident -g0 -Oz -Wall -Wextra -Werror)
# The rules of the machine the image runs on, for both compilers, so that no
# distribution's defaults decide them:
#   -ffixed-x18                 x18 is the platform register, reserved by UEFI on AArch64:
#                               firmware may keep its own value there across our calls
#   -mgeneral-regs-only         no FP/SIMD registers: firmware need not have enabled or
#                               saved them for an application (Clang used them for a zeroed array)
#   -mfix-cortex-a53-835769     early Cortex-A53 revisions can miscompute a 64-bit
#                               multiply-accumulate that follows a memory access; GCC on
#                               Debian does not apply the workaround by default
#   -mno-outline-atomics        GCC's default calls into libgcc's atomic helpers, which the
#                               freestanding image does not link
#   -mbranch-protection=none    no PAC/BTI instructions: the firmware decides whether
#                               they are enabled, and an image cannot rely on either
#   -fno-omit-frame-pointer     x29 chains every frame, so a firmware debugger or an
#                               exception dump can walk back from a fault (4 bytes here)
#   -fno-stack-clash-protection the probes are for operating system stacks with a guard
#                               page (GCC only: Clang 14 has no such probes on AArch64)
list(APPEND EFI_CXX_FLAGS
     -ffixed-x18 -mgeneral-regs-only -mfix-cortex-a53-835769 -mno-outline-atomics -mbranch-protection=none
     -fno-omit-frame-pointer)
set(EFI_GCC_FLAGS -fno-stack-clash-protection)
# --fix-cortex-a53-843419: an ADRP in the last two words of a 4 KiB page can
# give a wrong address on the same early Cortex-A53s; the compiler drivers pass
# this option, but the image is linked by calling the linkers directly.
set(EFI_LINK_FLAGS -shared --no-undefined -z norelro -z noexecstack --hash-style=sysv --build-id=none
    --fix-cortex-a53-843419)

find_program(EFI_CLANG clang)
find_program(EFI_LLD ld.lld)
find_program(EFI_LLVM_OBJCOPY llvm-objcopy)
find_program(EFI_GCC aarch64-linux-gnu-g++)
find_program(EFI_GNU_LD aarch64-linux-gnu-ld)
find_program(EFI_GNU_OBJCOPY aarch64-linux-gnu-objcopy)
# The code check disassembles with LLVM's tools, whichever toolchain built the image.
find_program(EFI_LLVM_OBJDUMP llvm-objdump REQUIRED)
find_program(EFI_LLVM_NM llvm-nm REQUIRED)
find_program(EFI_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

function(add_efi_image)
  cmake_parse_arguments(ARG "" "NAME;TOOLCHAIN;OUTPUT;LINKER_SCRIPT" "SOURCES;CHECK_ARGS" ${ARGN})
  if(ARG_TOOLCHAIN STREQUAL "clang")
    set(compile ${EFI_CLANG} --target=aarch64-none-elf)
    set(linker_dir lld)
    set(link ${EFI_LLD})
    set(objcopy ${EFI_LLVM_OBJCOPY})
  elseif(ARG_TOOLCHAIN STREQUAL "gcc")
    set(compile ${EFI_GCC} ${EFI_GCC_FLAGS})
    set(linker_dir gnu)
    # GNU ld always reserves a 32-byte GOT, even when unused (see layout.ld).
    # GNU ld also leaves five spare DT_NULL tags for tools that add entries later.
    set(link ${EFI_GNU_LD} --no-warn-rwx-segments --spare-dynamic-tags=0 --defsym=__LinkerReservedGot=32)
    set(objcopy ${EFI_GNU_OBJCOPY})
  else()
    message(FATAL_ERROR "add_efi_image: unknown toolchain '${ARG_TOOLCHAIN}'")
  endif()

  get_filename_component(output_dir ${ARG_OUTPUT} DIRECTORY)
  set(object_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.dir)
  set(objects)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    set(object ${object_dir}/${relative}.o)
    get_filename_component(object_subdir ${object} DIRECTORY)
    if(source MATCHES "\\.S$")
      set(flags -fno-ident)
    else()
      set(flags ${EFI_CXX_FLAGS})
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_subdir}
      COMMAND ${compile} ${flags} -I${PROJECT_SOURCE_DIR} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} for the ${ARG_NAME} image (${ARG_TOOLCHAIN})"
      VERBATIM)
    list(APPEND objects ${object})
    if(relative STREQUAL "startup/relocate.cpp")
      set(relocate_object --relocate-object ${object})
    endif()
  endforeach()

  get_filename_component(script ${ARG_LINKER_SCRIPT} ABSOLUTE)
  get_filename_component(script_dir ${script} DIRECTORY)
  file(GLOB scripts ${script_dir}/*.ld ${script_dir}/${linker_dir}/*.ld)
  set(elf ${ARG_OUTPUT}.elf)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT} ${elf}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${ARG_OUTPUT}
    COMMAND ${link} ${EFI_LINK_FLAGS} -L ${script_dir} -L ${script_dir}/${linker_dir} -T ${script} -o ${elf} ${objects}
    # The linker's symbol tables lie behind the image end; they leave the flat file.
    COMMAND ${objcopy} -O binary --set-section-flags .hash=readonly --set-section-flags .gnu.hash=readonly
            --set-section-flags .dynsym=readonly --set-section-flags .dynstr=readonly
            --set-section-flags .unwanted.got=readonly ${elf} ${ARG_OUTPUT}.unchecked
    COMMAND imagecheck ${ARG_OUTPUT}.unchecked ${elf} ${ARG_CHECK_ARGS}
    COMMAND ${EFI_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/codecheck.py ${EFI_LLVM_OBJDUMP} ${EFI_LLVM_NM} ${elf}
            ${relocate_object}
    COMMAND ${CMAKE_COMMAND} -E rename ${ARG_OUTPUT}.unchecked ${ARG_OUTPUT}
    DEPENDS ${objects} ${scripts} imagecheck ${PROJECT_SOURCE_DIR}/tools/codecheck.py
    COMMENT "Linking and checking ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${ARG_NAME} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
