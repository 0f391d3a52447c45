// The register contract between firmware and image on x86-64: under the
// Microsoft calling convention the image must keep RBX, RBP, RDI, RSI,
// R12-R15 and XMM6-XMM15 (RDI and RSI are the ones a System V habit would
// lose). EnterWithCanaries, called from this Linux process (System V), loads
// a known value into each, enters the image as the firmware does (RCX, RDX,
// 32 bytes of home space, RSP 16-byte aligned at the call) and writes down
// what they hold when it returns. The Checked* trampolines stand in the
// firmware's tables for its services: they count each call that came with
// RSP not 16-byte aligned, and each whose frame-pointer chain does not lead
// through two records at least (the caller's and the entry stub's) to the
// firmware's RBP, which a debugger walks back from a fault; they run the real
// (C++) service on an aligned stack.
//
//   EFI_STATUS EnterWithCanaries(Entry, EFI_HANDLE, EFI_SYSTEM_TABLE*, uint64_t Seen[18])
//   Seen: rbx, rbp, rdi, rsi, r12 .. r15, then xmm6 .. xmm15 (low 64 bits).

    .macro canary reg, n
    movabs  $(0xC0DE00005AFE0000 | (\n << 32) | \n), \reg
    .endm

    .text
    .globl EnterWithCanaries
    .type EnterWithCanaries, @function
EnterWithCanaries:
    push    %rbp
    mov     %rsp, %rbp
    push    %rbx
    push    %r12
    push    %r13
    push    %r14
    push    %r15
    push    %rcx                        // Seen; RSP is now 16-byte aligned
    mov     %rdi, %rax                  // the entry point
    mov     %rsi, %rcx                  // ImageHandle, where the Microsoft convention wants it
                                        // SystemTable stays in RDX
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    canary  %r11, \n
    movq    %r11, %xmm\n
    .endr
    canary  %rbx, 3
    canary  %rdi, 7
    canary  %rsi, 6
    canary  %r12, 12
    canary  %r13, 13
    canary  %r14, 14
    canary  %r15, 15
    canary  %rbp, 5                     // last: the frame above is found through RSP now
    sub     $32, %rsp                   // home space
    call    *%rax
    add     $32, %rsp

    mov     (%rsp), %r11                // Seen
    mov     %rbx, 0(%r11)
    mov     %rbp, 8(%r11)
    mov     %rdi, 16(%r11)
    mov     %rsi, 24(%r11)
    mov     %r12, 32(%r11)
    mov     %r13, 40(%r11)
    mov     %r14, 48(%r11)
    mov     %r15, 56(%r11)
    movq    %xmm6, 64(%r11)
    movq    %xmm7, 72(%r11)
    movq    %xmm8, 80(%r11)
    movq    %xmm9, 88(%r11)
    movq    %xmm10, 96(%r11)
    movq    %xmm11, 104(%r11)
    movq    %xmm12, 112(%r11)
    movq    %xmm13, 120(%r11)
    movq    %xmm14, 128(%r11)
    movq    %xmm15, 136(%r11)

    pop     %rcx
    pop     %r15
    pop     %r14
    pop     %r13
    pop     %r12
    pop     %rbx
    pop     %rbp
    ret
    .size EnterWithCanaries, . - EnterWithCanaries

// checked SERVICE, INDEX: a trampoline that counts a call whose RSP was not
// 16-byte aligned before it, or whose frame chain is broken, then calls ContractServices[INDEX] with the
// arguments as they came (four at most, all in registers) on an aligned
// stack, so that the C++ service does not fault first.
    .macro checked service, index
    .globl Checked\service
    .type Checked\service, @function
Checked\service:
    mov     %rbp, %rax                  // the records from the caller's on, to the firmware's RBP
    xor     %r10d, %r10d                // RAX, R10 and R11 alone: the others may hold arguments
2:
    canary  %r11, 5
    cmp     %r11, %rax
    je      3f
    inc     %r10
    cmp     $16, %r10
    ja      4f                          // a loop, or no end
    mov     %rax, %r11                  // a record lies on the stack, above RSP and within 64 KiB:
    sub     %rsp, %r11                  // anything else is read nowhere
    cmp     $0x10000, %r11
    jae     4f
    mov     (%rax), %rax
    jmp     2b
3:
    cmp     $2, %r10
    jae     1f
4:
    incq    ContractFrameBroken + 8 * \index(%rip)
1:
    push    %rbp                        // 16-byte aligned now, if the caller's RSP was before its call
    mov     %rsp, %rbp
    testq   $15, %rsp
    jz      1f
    incq    ContractSpMisaligned + 8 * \index(%rip)
1:
    and     $-16, %rsp
    sub     $32, %rsp                   // home space
    call    *ContractServices + 8 * \index(%rip)
    leave
    ret
    .size Checked\service, . - Checked\service
    .endm

    checked OutputString, 0
    checked HandleProtocol, 1
    checked Exit, 2

// A stand-in for an image that breaks the contract, to prove the check sees
// it: it calls OutputString through the checked table with RSP 8 bytes off
// alignment and no frame record of its own, changes RSI, R13 and XMM7 (all of which it should keep) and
// more, and returns 0.
//   EFI_STATUS EFIAPI ContractBreaker(EFI_HANDLE, EFI_SYSTEM_TABLE*)
    .globl ContractBreaker
    .type ContractBreaker, @function
ContractBreaker:
    sub     $32, %rsp                   // home space alone: RSP stays 8 off a 16-byte boundary
    mov     64(%rdx), %rcx              // SystemTable->ConOut
    lea     BreakerText(%rip), %rdx
    call    *8(%rcx)                    // ConOut->OutputString
    add     $32, %rsp
    mov     $0xb0b0, %ebx                // the first and last of each kept group, and some between
    mov     $0x5151, %esi
    mov     $0x1313, %r13d
    mov     $0x1515, %r15d
    pxor    %xmm6, %xmm6
    pxor    %xmm7, %xmm7
    pxor    %xmm15, %xmm15
    xor     %eax, %eax
    ret
    .size ContractBreaker, . - ContractBreaker
    .p2align 1
BreakerText:
    .short 'x', 0

    .bss
    // 16-byte aligned each: the psABI aligns an array of 16 bytes or more so,
    // and the compiler clears them with aligned stores.
    .globl ContractServices, ContractSpMisaligned, ContractFrameBroken
    .p2align 4
ContractServices:                       // the real services, set by the harness
    .skip 3 * 8
    .p2align 4
ContractSpMisaligned:                   // per service: calls that came with RSP misaligned
    .skip 3 * 8
    .p2align 4
ContractFrameBroken:                    // per service: calls whose frame chain was broken
    .skip 3 * 8

    .section .note.GNU-stack, "", @progbits
