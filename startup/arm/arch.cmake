# How the ARM image is compiled and linked; cmake/EfiImage.cmake adds what
# every machine shares.
set(EFI_ARM_CLANG_TARGET armv7a-none-eabi)
set(EFI_ARM_GNU_PREFIX arm-linux-gnueabihf-)
#   -march=armv7-a -mthumb      Thumb-2 for the compiled code, the smaller encoding; ARMv7-A
#                               promises no divide instruction, so none is used
#   -mfloat-abi=soft            no VFP or NEON code: UEFI on ARM forbids floating point and
#                               SIMD to an image, and the firmware need not have enabled them
#                               (Debian's GCC otherwise defaults to hard float with VFPv3)
#   -mno-unaligned-access       packed fields byte by byte: the firmware need not have
#                               turned off alignment checking
#   -fno-stack-clash-protection the probes are for operating system stacks (GCC only)
set(EFI_ARM_CXX_FLAGS -march=armv7-a -mthumb -mfloat-abi=soft -mno-unaligned-access)
set(EFI_ARM_GCC_FLAGS -fno-stack-clash-protection)
# The headers and the entry stub say soft float too: GNU ld refuses to link
# objects of both float ABIs.
set(EFI_ARM_ASM_FLAGS -march=armv7-a -mfloat-abi=soft)
set(EFI_ARM_LINK_FLAGS)
# GNU ld for ARM reserves the three .got.plt words for a dynamic linker in
# every shared object, used or not (see layout.ld); LLD makes none.
set(EFI_ARM_GNU_RESERVED_GOT 12)
