// ImageEntry for x86-64: the first code of the image that runs, directly
// behind the section table. Nothing is relocated yet, so it reaches the image
// start and the dynamic array relative to the running code (RIP-relative LEA,
// at their exact distance: unlike AArch64's ADRP, no 4 KiB placement rule
// applies here) and reads no stored address.
//
//   EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable)
//
// The firmware calls it with the Microsoft calling convention: ImageHandle in
// RCX, SystemTable in RDX, 32 bytes of home space above the return address,
// and RSP 8 below a 16-byte boundary. RelocateImage and ReportMain take the
// same convention (EFIAPI), so the stub needs to keep nothing but the two
// arguments, which go into their home space.

    .section .text.ImageEntry, "ax"
    .globl ImageEntry
    .hidden ImageEntry
    .type ImageEntry, @function
ImageEntry:
    push    %rbp                        // RSP now on a 16-byte boundary
    mov     %rsp, %rbp
    mov     %rcx, 16(%rbp)              // ImageHandle, into the caller's home space
    mov     %rdx, 24(%rbp)              // SystemTable
    sub     $32, %rsp                   // home space for our callees; RSP stays 16-byte aligned

    lea     ImageStart(%rip), %rcx
    lea     _DYNAMIC(%rip), %rdx
    call    RelocateImage
    test    %rax, %rax
    jnz     1f                          // relocation failed: straight back, nothing shown

    mov     16(%rbp), %rcx
    mov     24(%rbp), %rdx
    call    ReportMain
1:
    leave
    ret
    .size ImageEntry, . - ImageEntry

    .section .note.GNU-stack, "", @progbits
