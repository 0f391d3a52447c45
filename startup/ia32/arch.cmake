# How the IA32 image is compiled and linked; cmake/EfiImage.cmake adds what
# every machine shares.
set(EFI_IA32_CLANG_TARGET i686-none-elf)
set(EFI_IA32_GNU_PREFIX i686-linux-gnu-)
#   -march=i686                 the Pentium Pro's integer instructions and no more, whatever a
#                               distribution's default; the firmware promises nothing newer
#   -mgeneral-regs-only         no SSE, x87 or MMX code: the firmware need not have saved
#                               those registers for an application
#   -fcf-protection=none        no ENDBR32 or shadow-stack code: the firmware decides whether
#                               CET is on, and an image cannot rely on it
#   -fno-stack-clash-protection the probes are for operating system stacks (GCC only)
# Without a PC-relative data access on this machine, the code reaches its
# constants from the address of the GOT (GOTOFF), which it forms from its own
# return address: nothing is read from the GOT, which lies behind the image
# end (see layout.ld).
set(EFI_IA32_CXX_FLAGS -march=i686 -mgeneral-regs-only -fcf-protection=none)
set(EFI_IA32_GCC_FLAGS -fno-stack-clash-protection)
set(EFI_IA32_LINK_FLAGS)
# Both linkers reserve the three .got.plt words for a dynamic linker once the
# code names the GOT, as every GOTOFF access does (see layout.ld).
set(EFI_IA32_GNU_RESERVED_GOT 12)
set(EFI_IA32_LLD_RESERVED_GOT 12)
