// ImageEntry for ARM: the first code of the image that runs, directly behind
// the section table. Nothing is relocated yet, so it reaches the image start
// and the dynamic array relative to the running code and reads no stored
// address.
//
//   EFI_STATUS ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable)
//
// The firmware passes ImageHandle in r0 and SystemTable in r1 (AAPCS) and
// enters at AddressOfEntryPoint, whose low bit is clear: this stub is ARM
// code, so it runs whichever way a loader branches to an even address, with
// BX, BLX or a plain branch. It reaches the Thumb-2 code behind it with BLX,
// returns with BX LR to the caller's state, keeps r4-r11 (UEFI makes r9
// callee-saved too) and keeps the stack 8-byte aligned at every call.

    .syntax unified
    .arm
    .section .text.ImageEntry, "ax", %progbits
    .globl ImageEntry
    .hidden ImageEntry
    .type ImageEntry, %function
    .p2align 2
ImageEntry:
    push    {r4, r5, r11, lr}           // 16 bytes: the stack stays 8-byte aligned
    add     r11, sp, #8                 // the frame record {r11, lr}
    mov     r4, r0                      // ImageHandle
    mov     r5, r1                      // SystemTable

    // Both at their exact distance from the running code, which PC reads
    // as plus 8 in ARM state; the image start lies behind it, so the distance
    // takes both halves. The dynamic array lies ahead, well within the 64 KiB
    // that one half reaches: the image is held to a few KiB.
    movw    r0, #:lower16:(ImageStart - (1f + 8))
    movt    r0, #:upper16:(ImageStart - (1f + 8))
1:  add     r0, pc, r0
    movw    r1, #:lower16:(_DYNAMIC - (2f + 8))
2:  add     r1, pc, r1
    blx     RelocateImage
    cmp     r0, #0
    bne     3f                          // relocation failed: straight back, nothing shown

    mov     r0, r4
    mov     r1, r5
    blx     ReportMain
3:
    pop     {r4, r5, r11, lr}
    bx      lr
    .size ImageEntry, . - ImageEntry

    .section .note.GNU-stack, "", %progbits
