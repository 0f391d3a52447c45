// ImageEntry for RISC-V 64: the first code of the image that runs, directly
// behind the section table. Nothing is relocated yet, so it reaches the image
// start and the dynamic array relative to the running code (AUIPC and ADDI,
// at their exact distance: no placement rule beyond the loader's own) and
// reads no stored address.
//
//   EFI_STATUS ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable)
//
// The firmware passes ImageHandle in a0 and SystemTable in a1 (the psABI's
// integer convention, soft-float as far as this image goes) and takes the
// status back in a0. gp and tp are the firmware's and are never touched.
// Assembled with relaxation off, so that no instruction here is rewritten
// into an absolute or gp-relative form at link time.

    .option norelax

    .section .text.ImageEntry, "ax"
    .globl ImageEntry
    .hidden ImageEntry
    .type ImageEntry, @function
ImageEntry:
    addi    sp, sp, -32                 // sp stays 16-byte aligned
    sd      ra, 24(sp)
    sd      a0, 0(sp)                   // ImageHandle
    sd      a1, 8(sp)                   // SystemTable

    lla     a0, ImageStart
    lla     a1, _DYNAMIC
    jal     RelocateImage
    bnez    a0, 1f                      // relocation failed: straight back, nothing shown

    ld      a0, 0(sp)
    ld      a1, 8(sp)
    jal     ReportMain
1:
    ld      ra, 24(sp)
    addi    sp, sp, 32
    ret
    .size ImageEntry, . - ImageEntry

    .section .note.GNU-stack, "", @progbits
