// The register contract between firmware and image on RISC-V 64, checked from
// outside the image. EnterWithCanaries loads a known value into every register
// the image must keep (s0-s11, and gp and tp, which belong to the firmware),
// enters the image and writes down what those registers, and sp, hold when it
// returns. The Checked* trampolines stand in the firmware's tables for its
// services: they count each call at which gp or tp no longer holds the
// firmware's value and each at which sp is not 16-byte aligned, run the real (C++) service with this process's own gp and
// tp (its C library's global and thread pointers), and put the firmware's
// values back before returning to the image.
//
//   EFI_STATUS EnterWithCanaries(Entry, EFI_HANDLE, EFI_SYSTEM_TABLE*, uint64_t Seen[15])
//   Seen: s0 .. s11, gp, tp, then sp as the canary of x2 plus how far sp moved.

    .option norelax

    .macro canary reg, n
    li      \reg, 0xC0DE00005AFE0000 | (\n << 32) | \n
    .endm

    .text
    .globl EnterWithCanaries
    .type EnterWithCanaries, @function
EnterWithCanaries:
    addi    sp, sp, -112
    sd      ra, 0(sp)
    sd      s0, 8(sp)
    sd      s1, 16(sp)
    sd      s2, 24(sp)
    sd      s3, 32(sp)
    sd      s4, 40(sp)
    sd      s5, 48(sp)
    sd      s6, 56(sp)
    sd      s7, 64(sp)
    sd      s8, 72(sp)
    sd      s9, 80(sp)
    sd      s10, 88(sp)
    sd      s11, 96(sp)
    // What the trampolines and the way back need, where no register has to survive the image.
    lla     t0, ContractHost
    sd      gp, 0(t0)
    sd      tp, 8(t0)
    sd      sp, 16(t0)
    sd      a3, 24(t0)                  // Seen

    mv      t1, a0                      // the entry point
    mv      a0, a1                      // ImageHandle
    mv      a1, a2                      // SystemTable
    canary  s0, 8
    canary  s1, 9
    canary  s2, 18
    canary  s3, 19
    canary  s4, 20
    canary  s5, 21
    canary  s6, 22
    canary  s7, 23
    canary  s8, 24
    canary  s9, 25
    canary  s10, 26
    canary  s11, 27
    canary  gp, 3
    canary  tp, 4
    jalr    t1

    // What the entry left, before anything here changes it.
    lla     t0, ContractHost
    ld      t1, 24(t0)
    sd      s0, 0(t1)
    sd      s1, 8(t1)
    sd      s2, 16(t1)
    sd      s3, 24(t1)
    sd      s4, 32(t1)
    sd      s5, 40(t1)
    sd      s6, 48(t1)
    sd      s7, 56(t1)
    sd      s8, 64(t1)
    sd      s9, 72(t1)
    sd      s10, 80(t1)
    sd      s11, 88(t1)
    sd      gp, 96(t1)
    sd      tp, 104(t1)
    ld      t2, 16(t0)
    sub     t2, sp, t2
    canary  t3, 2
    add     t2, t2, t3
    sd      t2, 112(t1)

    ld      gp, 0(t0)
    ld      tp, 8(t0)
    ld      sp, 16(t0)
    ld      ra, 0(sp)
    ld      s0, 8(sp)
    ld      s1, 16(sp)
    ld      s2, 24(sp)
    ld      s3, 32(sp)
    ld      s4, 40(sp)
    ld      s5, 48(sp)
    ld      s6, 56(sp)
    ld      s7, 64(sp)
    ld      s8, 72(sp)
    ld      s9, 80(sp)
    ld      s10, 88(sp)
    ld      s11, 96(sp)
    addi    sp, sp, 112
    ret
    .size EnterWithCanaries, . - EnterWithCanaries

// checked SERVICE, INDEX: a trampoline that checks gp, tp and sp, then calls
// ContractServices[INDEX] with the arguments as they came.
    .macro checked service, index
    .globl Checked\service
    .type Checked\service, @function
Checked\service:
    canary  t0, 3
    xor     t0, t0, gp
    canary  t1, 4
    xor     t1, t1, tp
    or      t0, t0, t1
    beqz    t0, 1f
    lla     t0, ContractGpTpChanged
    ld      t1, 8 * \index(t0)
    addi    t1, t1, 1
    sd      t1, 8 * \index(t0)
1:
    andi    t0, sp, 15
    beqz    t0, 1f
    lla     t0, ContractSpMisaligned
    ld      t1, 8 * \index(t0)
    addi    t1, t1, 1
    sd      t1, 8 * \index(t0)
1:
    addi    sp, sp, -16
    sd      ra, 8(sp)
    lla     t0, ContractHost
    ld      gp, 0(t0)
    ld      tp, 8(t0)
    lla     t0, ContractServices
    ld      t0, 8 * \index(t0)
    jalr    t0
    canary  gp, 3                       // the firmware's gp and tp again, whatever the service did
    canary  tp, 4
    ld      ra, 8(sp)
    addi    sp, sp, 16
    ret
    .size Checked\service, . - Checked\service
    .endm

    checked OutputString, 0
    checked HandleProtocol, 1
    checked Exit, 2

// A stand-in for an image that breaks the contract, to prove the check sees it:
// it clobbers s0, s2 and s11 and gp (also across a service call), calls
// OutputString through the checked table with sp 8 bytes off alignment,
// clobbers tp, and returns 0.
//   EFI_STATUS ContractBreaker(EFI_HANDLE, EFI_SYSTEM_TABLE*)
    .globl ContractBreaker
    .type ContractBreaker, @function
ContractBreaker:
    addi    sp, sp, -16
    sd      ra, 8(sp)
    li      s0, 0x0808                  // the first and last of the kept registers, and one between
    li      s2, 0x1818
    li      s11, 0x2727
    li      gp, 0x33
    ld      a0, 64(a1)                  // SystemTable->ConOut
    lla     a1, BreakerText
    ld      t0, 8(a0)                   // ConOut->OutputString
    addi    sp, sp, -8
    jalr    t0
    addi    sp, sp, 8
    li      gp, 0x33                    // and changed again when it returns
    li      tp, 0x44
    li      a0, 0
    ld      ra, 8(sp)
    addi    sp, sp, 16
    ret
    .size ContractBreaker, . - ContractBreaker
    .p2align 1
BreakerText:
    .short 'x', 0

    .bss
    .p2align 3
    .globl ContractServices, ContractGpTpChanged, ContractSpMisaligned
ContractServices:                       // the real services, set by the harness
    .skip 3 * 8
ContractGpTpChanged:                    // per service: calls that found gp or tp changed
    .skip 3 * 8
ContractSpMisaligned:                   // per service: calls that came with sp misaligned
    .skip 3 * 8
ContractHost:                           // this process's gp, tp and sp, and Seen
    .skip 4 * 8

    .section .note.GNU-stack, "", @progbits
