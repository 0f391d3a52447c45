// ImageEntry: the first code of the image that runs, directly behind the
// section table. Nothing is relocated yet, so it reaches the image start and
// the dynamic array relative to the running code and reads no stored address.
//
//   EFI_STATUS ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable)
//
// The firmware passes ImageHandle in x0 and SystemTable in x1 (AAPCS64); x18
// is the firmware's and is never touched.

    .section .text.ImageEntry, "ax"
    .globl ImageEntry
    .hidden ImageEntry
    .type ImageEntry, %function
    .p2align 2
ImageEntry:
    stp     x29, x30, [sp, #-32]!
    mov     x29, sp
    stp     x0, x1, [sp, #16]           // ImageHandle, SystemTable

    // The image start at its exact distance (ADR reaches +-1 MiB); the
    // dynamic array from the 4 KiB page of the running code, which is why the
    // image must lie at a multiple of 4096.
    adr     x0, ImageStart
    adrp    x1, _DYNAMIC
    add     x1, x1, :lo12:_DYNAMIC
    bl      RelocateImage
    cbnz    x0, 1f                      // relocation failed: straight back, nothing shown

    ldp     x0, x1, [sp, #16]
    bl      ReportMain
1:
    ldp     x29, x30, [sp], #32
    ret
    .size ImageEntry, . - ImageEntry
