// The register contract between firmware and image on ARM: under AAPCS the
// image must keep r4-r11 (UEFI makes r9, which AAPCS leaves to the platform,
// callee-saved too) and sp, and keep the stack 8-byte aligned at every call
// of a firmware service. EnterWithCanaries is Thumb-2 code, as EDK2 for ARM
// is built: it loads a known value into each kept register, enters the image
// with BLX at its even entry address, as a loader does, and writes down what
// they hold when the image returns to it. The Checked* trampolines stand in
// the firmware's tables for its services: they are ARM code, as UEFI tells an
// image to assume of a service, so a call that does not switch state faults;
// each counts the calls that came with sp not 8-byte aligned and jumps on to
// the real (C++) service.
//
//   EFI_STATUS EnterWithCanaries(Entry, EFI_HANDLE, EFI_SYSTEM_TABLE*, uint64_t Seen[9])
//   Seen: r4 .. r11, then sp as the canary of r13 plus how far sp moved; each
//   in the low half of its slot.

    .syntax unified

    .macro canary reg, n
    movw    \reg, #((\n << 8) | \n)
    movt    \reg, #0xC0DE
    .endm

    .text
    .thumb
    .globl EnterWithCanaries
    .type EnterWithCanaries, %function
    .thumb_func
EnterWithCanaries:
    push    {r4-r12, lr}                // 40 bytes: sp stays 8-byte aligned
    movw    r12, #:lower16:ContractHost
    movt    r12, #:upper16:ContractHost
    str     r3, [r12]                   // Seen
    mov     r3, sp
    str     r3, [r12, #4]               // where sp must be on return
    mov     r12, r0                     // the entry point
    mov     r0, r1                      // ImageHandle
    mov     r1, r2                      // SystemTable
    canary  r4, 4
    canary  r5, 5
    canary  r6, 6
    canary  r7, 7
    canary  r8, 8
    canary  r9, 9
    canary  r10, 10
    canary  r11, 11
    blx     r12

    // What the entry left, before anything here changes it (r0 is the status).
    movw    r12, #:lower16:ContractHost
    movt    r12, #:upper16:ContractHost
    ldr     r3, [r12]                   // Seen
    str     r4, [r3, #0]
    str     r5, [r3, #8]
    str     r6, [r3, #16]
    str     r7, [r3, #24]
    str     r8, [r3, #32]
    str     r9, [r3, #40]
    str     r10, [r3, #48]
    str     r11, [r3, #56]
    mov     r2, sp
    ldr     r1, [r12, #4]
    sub     r2, r2, r1
    canary  r1, 13
    add     r2, r2, r1
    str     r2, [r3, #64]
    movs    r2, #0
    str     r2, [r3, #4]
    str     r2, [r3, #12]
    str     r2, [r3, #20]
    str     r2, [r3, #28]
    str     r2, [r3, #36]
    str     r2, [r3, #44]
    str     r2, [r3, #52]
    str     r2, [r3, #60]
    str     r2, [r3, #68]

    ldr     r1, [r12, #4]
    mov     sp, r1                      // this process's stack, whatever the image left
    pop     {r4-r12, pc}
    .size EnterWithCanaries, . - EnterWithCanaries

// checked SERVICE, INDEX: a trampoline that counts a misaligned stack, then
// jumps to ContractServices[INDEX] with the arguments and the return address
// as they came. Only r12, which AAPCS leaves free at a call, is changed.
    .macro checked service, index
    .arm
    .p2align 2
    .globl Checked\service
    .type Checked\service, %function
Checked\service:
    tst     sp, #7
    beq     1f
    push    {r0, r1}
    movw    r0, #:lower16:(ContractSpMisaligned + 8 * \index)
    movt    r0, #:upper16:(ContractSpMisaligned + 8 * \index)
    ldr     r1, [r0]
    add     r1, r1, #1
    str     r1, [r0]
    pop     {r0, r1}
1:
    movw    r12, #:lower16:(ContractServices + 4 * \index)
    movt    r12, #:upper16:(ContractServices + 4 * \index)
    ldr     r12, [r12]
    bx      r12
    .size Checked\service, . - Checked\service
    .endm

    checked OutputString, 0
    checked HandleProtocol, 1
    checked Exit, 2

// A stand-in for an image that breaks the contract, to prove the check sees
// it: it calls OutputString through the checked table with sp 4 bytes off
// alignment, then changes r4, r9 and r11 (the first and last of the kept
// registers, and the one UEFI adds) and returns 0 with sp as it came.
//   EFI_STATUS ContractBreaker(EFI_HANDLE, EFI_SYSTEM_TABLE*)
    .arm
    .p2align 2
    .globl ContractBreaker
    .type ContractBreaker, %function
ContractBreaker:
    push    {r4, lr}
    sub     sp, sp, #4
    ldr     r0, [r1, #44]               // SystemTable->ConOut
    adr     r1, BreakerText
    ldr     r2, [r0, #4]                // ConOut->OutputString
    blx     r2
    add     sp, sp, #4
    pop     {r4, lr}
    movw    r4, #0x0404
    movw    r9, #0x0909
    movw    r11, #0x0b0b
    mov     r0, #0
    bx      lr
    .size ContractBreaker, . - ContractBreaker
    .p2align 1
BreakerText:
    .short 'x', 0

    .bss
    .p2align 3
    .globl ContractServices, ContractSpMisaligned
ContractServices:                       // the real services, set by the harness
    .skip 3 * 4
    .p2align 3
ContractSpMisaligned:                   // per service: calls that came with sp misaligned
    .skip 3 * 8
ContractHost:                           // Seen, and this process's sp
    .skip 2 * 4

    .section .note.GNU-stack, "", %progbits
