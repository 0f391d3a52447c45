# How the RISC-V 64 image is compiled and linked; cmake/EfiImage.cmake adds what
# the machines share.
set(EFI_RISCV64_CLANG_TARGET riscv64-none-elf)
set(EFI_RISCV64_GNU_PREFIX riscv64-linux-gnu-)
#   -march=rv64imac -mabi=lp64  the integer base with multiply, atomics and compressed
#                               instructions, and the soft-float calling convention: no FP
#                               register or instruction, since the firmware need not have
#                               enabled the FPU (sstatus.FS) for an application
#   -mcmodel=medany             every address is formed AUIPC-relative, at its exact distance;
#                               the default (medlow) forms absolute addresses with LUI
#   -mno-relax                  no linker relaxation: GNU ld would turn an AUIPC pair near
#                               address 0 into an absolute LI, or reach data through gp, and
#                               LLD refuses the alignment marks relaxation needs
# gp and tp stay the firmware's: the code uses neither without relaxation or
# thread-local storage, and the code check refuses both.
#   -fomit-frame-pointer        no frame-pointer chain, unlike the other machines: with relaxation
#                               off every call takes 8 bytes, and GNU ld always writes the tags of
#                               an empty relocation table (48 bytes), so the chain (about 60 bytes)
#                               would take the GCC build past the image size limit
set(EFI_RISCV64_MACHINE_FLAGS -march=rv64imac -mabi=lp64 -mno-relax)
set(EFI_RISCV64_CXX_FLAGS ${EFI_RISCV64_MACHINE_FLAGS} -mcmodel=medany -fomit-frame-pointer)
#   -msmall-data-limit=0        GCC otherwise places small data in .sdata/.sbss for gp-relative access
#   -malign-data=natural        GCC aligns every array to 8 bytes by default; the ABI's alignment is enough
#   -fno-stack-clash-protection the probes are for operating system stacks (GCC only)
set(EFI_RISCV64_GCC_FLAGS -msmall-data-limit=0 -malign-data=natural -fno-stack-clash-protection)
set(EFI_RISCV64_ASM_FLAGS ${EFI_RISCV64_MACHINE_FLAGS})
set(EFI_RISCV64_LINK_FLAGS --no-relax)
# GNU ld for RISC-V always reserves GOT[0] for a dynamic linker, even when unused (see layout.ld).
set(EFI_RISCV64_GNU_RESERVED_GOT 8)
