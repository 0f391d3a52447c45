// ImageEntry for IA32: the first code of the image that runs, directly behind
// the section table. Nothing is relocated yet, so it reaches the image start
// and the dynamic array relative to the running code (its own address, which
// a call pushes, plus their exact distance from it: IA32 has no PC-relative
// data access) and reads no stored address.
//
//   EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable)
//
// The firmware calls it with the C calling convention: both arguments on the
// stack above the return address, the status back in EAX; EBX, ESI, EDI and
// EBP are the caller's and are kept (the stub touches only EBP, saved first,
// and the scratch registers EAX, ECX and EDX). RelocateImage and ReportMain
// take the same convention.

    .section .text.ImageEntry, "ax"
    .globl ImageEntry
    .hidden ImageEntry
    .type ImageEntry, @function
ImageEntry:
    push    %ebp
    mov     %esp, %ebp

    call    1f                          // pushes the running address of 1
1:  pop     %ecx
    lea     (_DYNAMIC - 1b)(%ecx), %eax
    push    %eax                        // Dynamic
    lea     (ImageStart - 1b)(%ecx), %eax
    push    %eax                        // ImageBase
    call    RelocateImage
    test    %eax, %eax
    jnz     2f                          // relocation failed: straight back, nothing shown

    push    12(%ebp)                    // SystemTable
    push    8(%ebp)                     // ImageHandle
    call    ReportMain
2:
    leave                               // drops the arguments pushed above as well
    ret
    .size ImageEntry, . - ImageEntry

    .section .note.GNU-stack, "", @progbits
