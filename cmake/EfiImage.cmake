# Builds the freestanding EFI image with custom commands, so that every flag
# that reaches the image is spelled out here or in startup/<arch>/arch.cmake,
# and nothing of the host toolchain's defaults (runtime library, sanitizers,
# start files) leaks in.
#
#   add_efi_image(NAME <target> ARCH aarch64|x86_64|riscv64|ia32|arm TOOLCHAIN clang|gcc OUTPUT <file.efi>
#                 LINKER_SCRIPT <file.ld> SOURCES <files...> [CHECK_ARGS <args...>])
#
# The image is compiled, linked at 0 into <file>.elf with a dynamic array the
# linker writes, flattened into <file.efi>, and checked by imagecheck (headers
# and layout) and codecheck.py (the instructions); a file that fails a check is
# never left under the output name. Sources find startup/<arch>/arch.h as "arch.h".

set(EFI_CXX_FLAGS
    -std=c++20 -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -fno-jump-tables
    -fPIE -fvisibility=hidden -fno-common -fno-ident -g0 -Oz -Wall -Wextra -Werror
    # A frame-pointer chain through every frame, so a firmware debugger or an
    # exception dump can walk back from a fault (4 bytes of the AArch64 image).
    -fno-omit-frame-pointer)
set(EFI_LINK_FLAGS -shared --no-undefined -z norelro -z noexecstack --hash-style=sysv --build-id=none)
set(EFI_ARCHES aarch64 x86_64 riscv64 ia32 arm)
foreach(arch IN LISTS EFI_ARCHES)
  include(${PROJECT_SOURCE_DIR}/startup/${arch}/arch.cmake)
endforeach()

find_program(EFI_CLANG clang)
find_program(EFI_LLD ld.lld)
find_program(EFI_LLVM_OBJCOPY llvm-objcopy)
foreach(arch IN LISTS EFI_ARCHES)
  string(TOUPPER ${arch} ARCH)
  find_program(EFI_GCC_${arch} ${EFI_${ARCH}_GNU_PREFIX}g++)
  find_program(EFI_GNU_LD_${arch} ${EFI_${ARCH}_GNU_PREFIX}ld)
  find_program(EFI_GNU_OBJCOPY_${arch} ${EFI_${ARCH}_GNU_PREFIX}objcopy)
endforeach()
# The code check disassembles with LLVM's tools, whichever toolchain built the image.
find_program(EFI_LLVM_OBJDUMP llvm-objdump REQUIRED)
find_program(EFI_LLVM_NM llvm-nm REQUIRED)
find_program(EFI_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# efi_gcc_available(<arch> <variable>): whether GCC and binutils for the arch are there.
function(efi_gcc_available arch variable)
  if(EFI_GCC_${arch} AND EFI_GNU_LD_${arch} AND EFI_GNU_OBJCOPY_${arch})
    set(${variable} TRUE PARENT_SCOPE)
  else()
    set(${variable} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(add_efi_image)
  cmake_parse_arguments(ARG "" "NAME;ARCH;TOOLCHAIN;OUTPUT;LINKER_SCRIPT" "SOURCES;CHECK_ARGS" ${ARGN})
  if(NOT ARG_ARCH IN_LIST EFI_ARCHES)
    message(FATAL_ERROR "add_efi_image: unknown architecture '${ARG_ARCH}'")
  endif()
  string(TOUPPER ${ARG_ARCH} ARCH)
  set(arch_flags ${EFI_${ARCH}_CXX_FLAGS} -I${PROJECT_SOURCE_DIR}/startup/${ARG_ARCH})
  if(ARG_TOOLCHAIN STREQUAL "clang")
    set(compile ${EFI_CLANG} --target=${EFI_${ARCH}_CLANG_TARGET})
    set(linker_dir lld)
    set(link ${EFI_LLD})
    # LLD reserves a GOT only where the code forms the GOT's address (IA32),
    # and exports a symbol defined on its command line unless told not to.
    if(EFI_${ARCH}_LLD_RESERVED_GOT)
      list(APPEND link --defsym=__LinkerReservedGot=${EFI_${ARCH}_LLD_RESERVED_GOT}
                       --version-script=${PROJECT_SOURCE_DIR}/startup/lld/local.map)
    endif()
    set(objcopy ${EFI_LLVM_OBJCOPY})
  elseif(ARG_TOOLCHAIN STREQUAL "gcc")
    set(compile ${EFI_GCC_${ARG_ARCH}})
    list(APPEND arch_flags ${EFI_${ARCH}_GCC_FLAGS})
    set(linker_dir gnu)
    # GNU ld always reserves a GOT, even when unused (see layout.ld), and
    # leaves five spare DT_NULL tags for tools that add entries later.
    set(link ${EFI_GNU_LD_${ARG_ARCH}} --no-warn-rwx-segments --spare-dynamic-tags=0
             --defsym=__LinkerReservedGot=${EFI_${ARCH}_GNU_RESERVED_GOT})
    set(objcopy ${EFI_GNU_OBJCOPY_${ARG_ARCH}})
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
      set(flags -fno-ident ${EFI_${ARCH}_ASM_FLAGS} -I${PROJECT_SOURCE_DIR}/startup/${ARG_ARCH})
    else()
      set(flags ${EFI_CXX_FLAGS} ${arch_flags})
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_subdir}
      COMMAND ${compile} ${flags} -I${PROJECT_SOURCE_DIR} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} for the ${ARG_NAME} image (${ARG_ARCH}, ${ARG_TOOLCHAIN})"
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
    COMMAND ${link} ${EFI_LINK_FLAGS} ${EFI_${ARCH}_LINK_FLAGS} -L ${script_dir} -L ${script_dir}/${linker_dir} -T ${script} -o ${elf} ${objects}
    # The linker's symbol tables lie behind the image end; they leave the flat file.
    COMMAND ${objcopy} -O binary --set-section-flags .hash=readonly --set-section-flags .gnu.hash=readonly
            --set-section-flags .dynsym=readonly --set-section-flags .dynstr=readonly
            --set-section-flags .unwanted.got=readonly ${elf} ${ARG_OUTPUT}.unchecked
    COMMAND imagecheck ${ARG_OUTPUT}.unchecked ${elf} ${ARG_CHECK_ARGS}
    COMMAND ${EFI_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/codecheck.py ${EFI_LLVM_OBJDUMP} ${EFI_LLVM_NM} ${elf}
            ${relocate_object} --objects ${objects}
    COMMAND ${CMAKE_COMMAND} -E rename ${ARG_OUTPUT}.unchecked ${ARG_OUTPUT}
    DEPENDS ${objects} ${scripts} imagecheck ${PROJECT_SOURCE_DIR}/tools/codecheck.py
    COMMENT "Linking and checking ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${ARG_NAME} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
