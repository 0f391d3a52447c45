# How the x86-64 image is compiled and linked; cmake/EfiImage.cmake adds what
# every machine shares.
set(EFI_X86_64_CLANG_TARGET x86_64-none-elf)
set(EFI_X86_64_GNU_PREFIX x86_64-linux-gnu-)
#   -mno-red-zone               the firmware's interrupt handlers run on the image's
#                               stack: nothing may live below RSP
#   -mgeneral-regs-only         no SSE, x87 or MMX code: the firmware need not have saved
#                               those registers for an application
#   -mcmodel=small              with -fPIE every address is RIP-relative, at its exact
#                               distance, within 2 GiB
#   -fcf-protection=none        no ENDBR64 or shadow-stack code: the firmware decides whether
#                               CET is on, and an image cannot rely on it
#   -mno-stack-arg-probe        no calls to a stack-probe routine for large frames (none here)
#   -fno-stack-clash-protection the probes are for operating system stacks (GCC only)
#   -malign-data=abi            GCC aligns arrays to 32 bytes for vector loads the image
#                               never makes; the ABI's alignment is enough (70 bytes here)
set(EFI_X86_64_CXX_FLAGS -mno-red-zone -mgeneral-regs-only -mcmodel=small -fcf-protection=none)
set(EFI_X86_64_GCC_FLAGS -fno-stack-clash-protection -mno-stack-arg-probe -malign-data=abi)
set(EFI_X86_64_LINK_FLAGS)
# Unlike for AArch64, GNU ld for x86-64 makes no GOT when nothing uses one:
# any GOT at all fails the link (see layout.ld).
set(EFI_X86_64_GNU_RESERVED_GOT 0)
