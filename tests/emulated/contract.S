// The register contract between firmware and image, checked from outside the
// image. EnterWithCanaries loads a known value into every register the image
// must keep (x18, x19-x29, d8-d15), enters the image and writes down what those
// registers hold when it returns. The Checked* trampolines stand in the
// firmware's tables for its services: they count each call at which x18 no
// longer holds the firmware's value and each at which sp is not 16-byte
// aligned (qemu-user does not fault on it, as a firmware that checks the
// alignment would), and each whose frame-pointer chain does not lead through
// two records at least (the caller's and the entry stub's) to the firmware's
// x29, which a debugger walks back from a fault; they run the real (C++) service, and put the firmware's x18
// back before returning to the image, since C++ code and the C library of
// this process may use x18 as a scratch register.
//
//   EFI_STATUS EnterWithCanaries(Entry, EFI_HANDLE, EFI_SYSTEM_TABLE*, uint64_t Seen[20])
//   Seen: x18, x19 .. x29, then d8 .. d15, as the entry left them.

    .macro canary reg, n
    movz    \reg, #0xC0DE, lsl #48
    movk    \reg, #\n, lsl #32
    movk    \reg, #0x5AFE, lsl #16
    movk    \reg, #\n
    .endm

    .text
    .globl EnterWithCanaries
    .type EnterWithCanaries, %function
    .p2align 2
EnterWithCanaries:
    // The caller's own callee-saved registers, and where the results go.
    stp     x29, x30, [sp, #-176]!
    mov     x29, sp
    stp     x19, x20, [sp, #16]
    stp     x21, x22, [sp, #32]
    stp     x23, x24, [sp, #48]
    stp     x25, x26, [sp, #64]
    stp     x27, x28, [sp, #80]
    stp     d8, d9, [sp, #96]
    stp     d10, d11, [sp, #112]
    stp     d12, d13, [sp, #128]
    stp     d14, d15, [sp, #144]
    stp     x18, x3, [sp, #160]

    mov     x9, x0                      // the entry point
    mov     x0, x1                      // ImageHandle
    mov     x1, x2                      // SystemTable
    canary  x18, 18
    canary  x19, 19
    canary  x20, 20
    canary  x21, 21
    canary  x22, 22
    canary  x23, 23
    canary  x24, 24
    canary  x25, 25
    canary  x26, 26
    canary  x27, 27
    canary  x28, 28
    .irp n, 8, 9, 10, 11, 12, 13, 14, 15
    canary  x10, \n
    fmov    d\n, x10
    .endr
    canary  x29, 29                     // last: the frame above is found through sp now
    blr     x9

    // What the entry left, before anything here changes it.
    ldr     x9, [sp, #168]
    stp     x18, x19, [x9, #0]
    stp     x20, x21, [x9, #16]
    stp     x22, x23, [x9, #32]
    stp     x24, x25, [x9, #48]
    stp     x26, x27, [x9, #64]
    stp     x28, x29, [x9, #80]
    stp     d8, d9, [x9, #96]
    stp     d10, d11, [x9, #112]
    stp     d12, d13, [x9, #128]
    stp     d14, d15, [x9, #144]

    ldp     x19, x20, [sp, #16]
    ldp     x21, x22, [sp, #32]
    ldp     x23, x24, [sp, #48]
    ldp     x25, x26, [sp, #64]
    ldp     x27, x28, [sp, #80]
    ldp     d8, d9, [sp, #96]
    ldp     d10, d11, [sp, #112]
    ldp     d12, d13, [sp, #128]
    ldp     d14, d15, [sp, #144]
    ldr     x18, [sp, #160]
    ldp     x29, x30, [sp], #176
    ret
    .size EnterWithCanaries, . - EnterWithCanaries

// count COUNTERS, INDEX: adds one to COUNTERS[INDEX] (x9 and x10 are the caller's to lose).
    .macro count counters, index
    adrp    x9, \counters
    add     x9, x9, :lo12:\counters
    ldr     x10, [x9, #8 * \index]
    add     x10, x10, #1
    str     x10, [x9, #8 * \index]
    .endm

// checked SERVICE, INDEX: a trampoline that checks x18, sp and the frame chain, then calls
// ContractServices[INDEX] with the arguments as they came.
    .macro checked service, index
    .globl Checked\service
    .type Checked\service, %function
    .p2align 2
Checked\service:
    canary  x9, 18
    cmp     x18, x9
    b.eq    1f
    count   ContractX18Changed, \index
1:
    mov     x9, sp
    tst     x9, #15
    b.eq    1f
    count   ContractSpMisaligned, \index
1:
    mov     x9, x29                     // the records from the caller's on, to the firmware's x29
    mov     x11, #0
    canary  x10, 29
2:
    cmp     x9, x10
    b.eq    3f
    add     x11, x11, #1
    cmp     x11, #16
    b.hi    4f                          // a loop, or no end
    mov     x12, sp                     // a record lies on the stack, above sp and within 64 KiB:
    sub     x12, x9, x12                // anything else is read nowhere
    cmp     x12, #0x10000
    b.hs    4f
    ldr     x9, [x9]
    b       2b
3:
    cmp     x11, #2
    b.hs    1f
4:
    count   ContractFrameBroken, \index
1:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    adrp    x9, ContractServices
    add     x9, x9, :lo12:ContractServices
    ldr     x9, [x9, #8 * \index]
    blr     x9
    canary  x18, 18                     // the firmware's x18 again, whatever the C++ service did
    ldp     x29, x30, [sp], #16
    ret
    .size Checked\service, . - Checked\service
    .endm

    checked OutputString, 0
    checked HandleProtocol, 1
    checked Exit, 2

// A stand-in for an image that breaks the contract, to prove the check sees it:
// it clobbers x18 (also across a service call), x21 and d9, calls OutputString
// through the checked table with sp 8 bytes off alignment and its own frame
// record alone in the chain, and returns 0.
//   EFI_STATUS ContractBreaker(EFI_HANDLE, EFI_SYSTEM_TABLE*)
    .globl ContractBreaker
    .type ContractBreaker, %function
    .p2align 2
ContractBreaker:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    mov     x18, #0x1818
    mov     x19, #0x1919                // the first and last of each kept group, and one between
    mov     x21, #0x2121
    mov     x28, #0x2828
    fmov    d8, xzr
    fmov    d9, xzr
    fmov    d15, xzr
    ldr     x0, [x1, #64]               // SystemTable->ConOut
    adr     x1, BreakerText
    ldr     x9, [x0, #8]                // ConOut->OutputString
    sub     sp, sp, #8
    blr     x9
    add     sp, sp, #8
    mov     x18, #0x1818                // and changed again when it returns
    mov     x0, #0
    ldp     x29, x30, [sp], #16
    ret
    .size ContractBreaker, . - ContractBreaker
    .p2align 1
BreakerText:
    .short 'x', 0

    .bss
    .p2align 3
    .globl ContractServices, ContractX18Changed, ContractSpMisaligned, ContractFrameBroken
ContractServices:                       // the real services, set by the harness
    .skip 3 * 8
ContractX18Changed:                     // per service: calls that found x18 changed
    .skip 3 * 8
ContractSpMisaligned:                   // per service: calls that came with sp misaligned
    .skip 3 * 8
ContractFrameBroken:                    // per service: calls whose frame chain was broken
    .skip 3 * 8

    .section .note.GNU-stack, "", %progbits
