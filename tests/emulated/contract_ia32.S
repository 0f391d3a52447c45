// The register contract between firmware and image on IA32: under the C
// calling convention the image must keep EBX, ESI, EDI and EBP, and return
// with ESP where the call left it. EnterWithCanaries, called from this Linux
// process (the same convention), loads a known value into each, enters the
// image as the firmware does (both arguments on the stack) and writes down
// what they hold when it returns.
//
//   EFI_STATUS EnterWithCanaries(Entry, EFI_HANDLE, EFI_SYSTEM_TABLE*, uint64_t Seen[5])
//   Seen: ebx, esi, edi, ebp, then ESP's distance from where it was (0 if kept)
//   plus its canary; each in the low half of its slot.

    .macro canary reg, n
    mov     $(0xC0DE0000 | (\n << 8) | \n), \reg
    .endm

    .text
    .globl EnterWithCanaries
    .type EnterWithCanaries, @function
EnterWithCanaries:
    push    %ebp
    push    %ebx
    push    %esi
    push    %edi
    // 0: edi, 4: esi, 8: ebx, 12: ebp, 16: return, 20: Entry, 24: ImageHandle, 28: SystemTable, 32: Seen
    pushl   32(%esp)                    // Seen, for after the call
    pushl   32(%esp)                    // SystemTable
    pushl   32(%esp)                    // ImageHandle
    mov     32(%esp), %eax              // Entry
    mov     8(%esp), %ecx               // Seen
    mov     %esp, 32(%ecx)              // where ESP must be on return
    movl    $0, 36(%ecx)
    canary  %ebx, 3
    canary  %esi, 6
    canary  %edi, 7
    canary  %ebp, 5
    call    *%eax

    mov     %esp, %edx
    mov     8(%esp), %ecx               // Seen (a wrong ESP reads something else and fails here)
    sub     32(%ecx), %edx
    add     $(0xC0DE0000 | (4 << 8) | 4), %edx
    mov     %ebx, 0(%ecx)
    mov     %esi, 8(%ecx)
    mov     %edi, 16(%ecx)
    mov     %ebp, 24(%ecx)
    mov     %edx, 32(%ecx)
    xor     %edx, %edx
    mov     %edx, 4(%ecx)
    mov     %edx, 12(%ecx)
    mov     %edx, 20(%ecx)
    mov     %edx, 28(%ecx)

    add     $12, %esp
    pop     %edi
    pop     %esi
    pop     %ebx
    pop     %ebp
    ret
    .size EnterWithCanaries, . - EnterWithCanaries

// A stand-in for an image that breaks the contract, to prove the check sees
// it: it changes EBX, ESI, EDI and EBP, all of which it should keep, and
// returns 0.
//   EFI_STATUS EFIAPI ContractBreaker(EFI_HANDLE, EFI_SYSTEM_TABLE*)
    .globl ContractBreaker
    .type ContractBreaker, @function
ContractBreaker:
    mov     $0xb0b0, %ebx
    mov     $0x5151, %esi
    mov     $0xd1d1, %edi
    mov     $0xbdbd, %ebp
    xor     %eax, %eax
    ret
    .size ContractBreaker, . - ContractBreaker

    .section .note.GNU-stack, "", @progbits
