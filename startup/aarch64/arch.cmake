# How the AArch64 image is compiled and linked; cmake/EfiImage.cmake adds what
# every machine shares.
set(EFI_AARCH64_CLANG_TARGET aarch64-none-elf)
set(EFI_AARCH64_GNU_PREFIX aarch64-linux-gnu-)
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
#   -fno-stack-clash-protection the probes are for operating system stacks with a guard
#                               page (GCC only: Clang 14 has no such probes on AArch64)
set(EFI_AARCH64_CXX_FLAGS
    -ffixed-x18 -mgeneral-regs-only -mfix-cortex-a53-835769 -mno-outline-atomics -mbranch-protection=none)
set(EFI_AARCH64_GCC_FLAGS -fno-stack-clash-protection)
# --fix-cortex-a53-843419: an ADRP in the last two words of a 4 KiB page can
# give a wrong address on the same early Cortex-A53s; the compiler drivers pass
# this option, but the image is linked by calling the linkers directly.
set(EFI_AARCH64_LINK_FLAGS --fix-cortex-a53-843419)
# GNU ld always reserves a GOT for a dynamic linker, even when unused: GOT[0]
# and the three .got.plt words (see layout.ld).
set(EFI_AARCH64_GNU_RESERVED_GOT 32)
