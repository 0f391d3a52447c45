#!/usr/bin/env python3
"""The code check must refuse each broken rule and pass clean code: every case
is a few instructions assembled and linked here, checked the way the build
checks the image.

  codecheck_test.py CLANG LLD OBJDUMP NM
"""
import concurrent.futures
import contextlib
import io
import multiprocessing
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CODECHECK = os.path.join(ROOT, "tools", "codecheck.py")

# name, code at ImageEntry, code of RelocateImage, words the refusal holds (None: passes); AArch64
CASES = [
    ("clean code", "mov x0, x1\n ldr x1, [x2]\n nop\n madd x3, x4, x5, x6\n madd w3, w4, w5, w6\n"
     " ldr x1, [x2]\n mul x3, x4, x5", "ret", None),
    ("x18 written", "mov x18, #1", "ret", "x18"),
    ("w18 read", "add w0, w18, w1", "ret", "x18"),
    ("FP register", "fmov d0, xzr", "ret", "FP/SIMD"),
    ("SIMD register", "movi v0.16b, #0", "ret", "FP/SIMD"),
    ("last SIMD register", "mov v31.16b, v30.16b", "ret", "FP/SIMD"),
    ("FP load of a single", "ldr s1, [x1]", "ret", "FP/SIMD"),
    ("SIMD load of a quadword", "ldr q0, [x1]", "ret", "FP/SIMD"),
    ("FP control register", "mrs x0, fpcr", "ret", "FP/SIMD"),
    ("literal pool load", "ldr x0, ImageEntry", "ret", "literal"),
    ("sign-extending literal pool load", "ldrsw x0, ImageEntry", "ret", "literal"),
    ("erratum 835769 pair", "ldr x1, [x2]\n madd x3, x4, x5, x6", "ret", "835769"),
    ("erratum 835769 after a store", "str x1, [x2]\n smaddl x3, w4, w5, x6", "ret", "835769"),
    ("erratum 835769 after a load pair", "ldp x1, x2, [x3]\n madd x3, x4, x5, x6", "ret", "835769"),
    *[(f"erratum 835769 with {multiply}", f"ldr x1, [x2]\n {multiply} x3, {source}4, {source}5, x6", "ret", "835769")
      for multiply, source in [("msub", "x"), ("smsubl", "w"), ("umaddl", "w"), ("umsubl", "w")]],
    ("ADRP at page offset 0xFF8", ".rept 1022\n nop\n .endr\n adrp x0, ImageEntry", "ret", "843419"),
    ("ADRP at page offset 0xFFC", ".rept 1023\n nop\n .endr\n adrp x0, ImageEntry", "ret", "843419"),
    ("call inside RelocateImage", "nop", "bl ImageEntry\n ret", "RelocateImage calls"),
    ("indirect call inside RelocateImage", "nop", "blr x1\n ret", "RelocateImage calls"),
    ("data in the code range", ".word 0", "ret", "no instruction"),
    ("undefined instruction in the code", "udf #0", "ret", "no instruction"),
]
# The same for x86-64, by its own rules.
CASES_X86_64 = [
    ("clean code", "mov %rcx, %rax\n lea ImageEntry(%rip), %rdx\n call ImageEntry\n mov (%rdx), %rax\n"
     " movabs $0x123456789abcdef, %rax\n call *8(%rcx)\n call *0x10(%rip)\n jmp *%rax", "ret", None),
    ("SSE register", "movaps %xmm0, %xmm1", "ret", "SSE, MMX or x87"),
    ("MMX register", "movq %mm0, %mm1", "ret", "SSE, MMX or x87"),
    ("x87 instruction", "fld1", "ret", "SSE, MMX or x87"),
    ("AVX register", "vmovaps %ymm0, %ymm1", "ret", "SSE, MMX or x87"),
    ("AVX-512 register", "vmovaps %zmm0, %zmm1", "ret", "SSE, MMX or x87"),
    ("64-bit immediate inside the image", "movabs $0x10, %rax", "ret", "64-bit immediate inside the image"),
    ("64-bit immediate of the image's start", "movabs $0x0, %rax", "ret", "64-bit immediate inside the image"),
    ("segment override", "mov %fs:0, %rax", "ret", "segment override"),
    ("absolute memory operand", "mov 0x1000, %rax", "ret", "absolute address"),
    ("absolute memory operand written", "mov %rax, 0x1000", "ret", "absolute address"),
    ("indirect call through an absolute address", "call *0x1000", "ret", "absolute address"),
    ("jump table at an absolute address", "jmp *0x40(,%rax,8)", "ret", "absolute address"),
    ("call inside RelocateImage", "nop", "call ImageEntry\n ret", "RelocateImage calls"),
    ("data in the code range", ".byte 0x06", "ret", "no instruction"),
]
# And for IA32, by the same rules where no RIP-relative form exists: addresses
# come from the running code's own, which a call pushes.
CASES_IA32 = [
    ("clean code", "call 1f\n1: pop %ecx\n lea 8(%ecx), %edx\n mov (%edx), %eax\n mov $0x10, %eax\n"
     " leal -320(%ecx), %eax\n push 12(%ebp)\n call ImageEntry\n call *8(%ecx)\n jmp *%eax", "ret", None),
    ("SSE register", "movaps %xmm0, %xmm1", "ret", "SSE, MMX or x87"),
    ("MMX register", "movq %mm0, %mm1", "ret", "SSE, MMX or x87"),
    ("x87 instruction", "fld1", "ret", "SSE, MMX or x87"),
    ("segment override", "mov %gs:0, %eax", "ret", "segment override"),
    ("absolute memory operand", "mov 0x1000, %eax", "ret", "absolute address"),
    ("absolute memory operand, indexed", "lea 0x40(,%eax,4), %ecx", "ret", "absolute address"),
    ("indirect call through an absolute address", "call *0x1000", "ret", "absolute address"),
    ("jump table at an absolute address", "jmp *0x40(,%eax,4)", "ret", "absolute address"),
    ("call inside RelocateImage", "nop", "call ImageEntry\n ret", "RelocateImage calls"),
    ("data in the code range", ".byte 0x0f, 0xff", "ret", "no instruction"),
]
# And for RISC-V 64. Built without relaxation, as the image is; "%image_end" is where the
# fixture's __ImageEnd lies (a LUI whose page reaches below it forms an image address).
CASES_RISCV64 = [
    ("clean code", "addi a0, a1, 1\n lla a0, ImageEntry\n lui a1, 16\n lui a2, 0xfffff\n ld a0, 0(sp)\n"
     " jal ImageEntry\n fence\n mul a0, a1, a2", "ret", None),
    ("gp read", "mv a0, gp", "ret", "gp or tp"),
    ("tp written", "li tp, 1", "ret", "gp or tp"),
    ("gp-relative load", "ld a0, 8(gp)", "ret", "gp or tp"),
    ("FP register", "fmv.d.x fa0, zero", "ret", "FP register"),
    ("FP load", "fld fs0, 0(sp)", "ret", "FP register"),
    ("FP status register", "csrr a0, fcsr", "ret", "FP register"),
    ("FP rounding mode", "csrr a0, frm", "ret", "FP register"),
    ("FP exception flags written", "csrw fflags, a0", "ret", "FP register"),
    ("LUI of an image address", "lui a0, 0\n addi a0, a0, 0x100", "ret", "upper immediate"),
    ("LUI of the next page", "lui a0, 1\n addi a0, a0, -0x800", "ret", "upper immediate"),
    # Its lowest reach, 0x2000 - 0x800, is the fixture's end: no image address.
    ("LUI that reaches from the image's end up", "lui a0, 2", "ret", None),
    ("call inside RelocateImage", "nop", "jal ImageEntry\n ret", "RelocateImage calls"),
    ("indirect call inside RelocateImage", "nop", "jalr a5\n ret", "RelocateImage calls"),
    ("data in the code range", ".4byte 0xffffffff", "ret", "no instruction"),
]
# And for ARM: ARM and Thumb-2 code, linked at 0 with the same room behind it. A literal
# word or a MOVW that holds an address inside the image must be an offset that is added to PC.
ARM_LITERALS = "\n b 9f\n .p2align 2\n1: .word 0x100\n2: .word 0x80000001\n9: nop"
CASES_ARM = [
    ("clean code", "movw r1, #0x100\n add r1, pc, r1\n ldr r0, 1f\n mov r5, r4\n add r0, pc, r0\n ldr r2, 2f\n"
     " ldr r3, [r2]\n movw r3, #0xcccd\n movw r6, #0x100\n movt r6, #1\n ldr r6, [r6]\n movs r4, #0x10\n"
     " blx r3\n bl ImageEntry\n push {r4, lr}\n pop {r4, pc}\n mrc p15, 0, r0, c0, c0, 0" + ARM_LITERALS,
     "bx lr\n movw r0, #0x100\n movt r0, #1", None),
    ("clean Thumb-2 code", ".thumb\n ldr r1, 1f\n add r1, pc\n ldr.w r9, 1f\n add r9, pc\n blx r2\n bx lr"
     + ARM_LITERALS, "bx lr", None),
    ("plain branches inside RelocateImage", "nop", "cmp r0, #0\n blt 1f\n blo 1f\n bls 1f\n ble 1f\n1: bx lr", None),
    ("VFP instruction", ".fpu vfpv3\n vmov.f64 d0, #1.0", "bx lr", "VFP or NEON"),
    ("NEON register", ".fpu neon\n vorr q0, q1, q1", "bx lr", "VFP or NEON"),
    ("VFP system register", ".fpu vfpv3\n vmrs r0, fpscr", "bx lr", "VFP or NEON"),
    ("coprocessor access to VFP", "mrc p10, 7, r0, c8, c0, 0", "bx lr", "VFP or NEON"),
    ("literal of an image address", "ldr r0, 1f\n ldr r1, [r0]" + ARM_LITERALS, "bx lr", "not added to PC"),
    ("literal added to another register", "ldr r0, 1f\n add r0, r0, r1" + ARM_LITERALS, "bx lr",
     "not added to PC"),
    ("PC added to another register in its place", "ldr r0, 1f\n add r0, r1, pc" + ARM_LITERALS, "bx lr",
     "not added to PC"),
    ("literal of an image address loaded into PC", "ldr pc, 1f" + ARM_LITERALS, "bx lr", "not added to PC"),
    ("Thumb-2 literal of an image address", ".thumb\n ldr r0, 1f\n ldr r1, [r0]\n bx lr" + ARM_LITERALS, "bx lr",
     "not added to PC"),
    ("MOVW of an image address", "movw r0, #0x100\n ldr r1, [r0]", "bx lr", "not added to PC"),
    ("MOVW and MOVT of an image address", "movw r0, #0x100\n movt r0, #0\n ldr r1, [r0]\n add r0, pc, r0",
     "bx lr", "not added to PC"),
    ("MOVW of the image start", "movw r0, #0\n ldr r1, [r0]", "bx lr", "not added to PC"),
    ("MOVW of an image address handed back", "nop", "movw r0, #0x100\n bx lr", "not added to PC"),
    ("MOVW of an image address last in the code", "nop", "bx lr\n movw r0, #0x100", "not added to PC"),
    ("load from an instruction", "ldr r0, [pc, #0]\n nop\n nop", "bx lr", "no literal word"),
    ("call inside RelocateImage", "nop", "bl ImageEntry\n bx lr", "RelocateImage calls"),
    ("conditional call inside RelocateImage", "nop", "cmp r0, #0\n blne ImageEntry\n bx lr",
     "RelocateImage calls"),
    ("indirect call inside RelocateImage", "nop", "blx r3\n bx lr", "RelocateImage calls"),
    ("undefined instruction in the code", "udf #0", "bx lr", "no instruction"),
]
FIXTURE = """
    .text
    .balign 4096
    .globl ImageEntry, RelocateImage, __CodeEnd
ImageEntry:
    {entry}
    .type RelocateImage, {function}
RelocateImage:
    {relocate}
    .size RelocateImage, . - RelocateImage
__CodeEnd:
{tail}"""
# Room behind the code, as the image's constants and dynamic array: the fixture ends at 0x1800.
# (The ARM cases have the same.)
RISCV64_TAIL = """    .globl __ImageEnd
    .balign 4096
    .skip 2048
__ImageEnd:
"""


def checked(argv):
    """The code check's exit code and its words on stderr, from its main() in this process: a worker
    of the pool below, which imported it once (its command line is tried after the cases)."""
    sys.path.insert(0, os.path.dirname(CODECHECK))
    import codecheck
    said = io.StringIO()
    with contextlib.redirect_stderr(said):
        try:
            code = codecheck.main(argv)
        except SystemExit as end:
            code = end.code
    return subprocess.CompletedProcess(argv, code, "", said.getvalue())


def main():
    clang, lld, objdump, nm = sys.argv[1:5]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        def build(name, source, target="aarch64", flags=(), link=True):
            # As .s: the build's own assembler (clang's integrated one) without the preprocessor's
            # pass, which the cases do not need and which costs twice the assembly.
            path = os.path.join(work, name)
            with open(path + ".s", "w") as out:
                out.write(source)
            if target == "riscv64":
                flags = ["-march=rv64imafdc", "-mabi=lp64", "-mno-relax", *flags]
            if target == "armv7a":
                flags = ["-mfloat-abi=soft", *flags]
            triple = f"{target}-none-eabi" if target == "armv7a" else f"{target}-none-elf"
            subprocess.run([clang, f"--target={triple}", *flags, "-c", path + ".s", "-o", path + ".o"], check=True)
            if link:
                at_zero = ["-Ttext=0"] if target in ("riscv64", "armv7a") else []  # linked at 0, as the image
                subprocess.run([lld, "-e", "ImageEntry", *at_zero, "-o", path + ".elf", path + ".o"], check=True)
            return path

        cases = [("aarch64", "%function", "") + case for case in CASES] + \
                [("x86_64", "@function", "") + case for case in CASES_X86_64] + \
                [("i686", "@function", "") + case for case in CASES_IA32] + \
                [("riscv64", "@function", RISCV64_TAIL) + case for case in CASES_RISCV64] + \
                [("armv7a", "%function", RISCV64_TAIL) + (name, ".syntax unified\n " + entry, relocate, words)
                 for name, entry, relocate, words in CASES_ARM]

        def check(index, case):
            target, function, tail, name, entry, relocate, words = case
            name = f"{target} {name}"
            path = build(f"case{index}", FIXTURE.format(entry=entry, relocate=relocate, function=function, tail=tail),
                         target)
            result = checks.submit(checked, [objdump, nm, path + ".elf"]).result()
            refused = result.returncode == 1
            if words is None and result.returncode != 0:
                return f"{name}: refused:\n{result.stderr}"
            if words is not None and (not refused or words not in result.stderr):
                return f"{name}: not refused for {words!r} (exit {result.returncode}):\n{result.stderr}"
            return None

        # Each case in files of its own, so the cases run side by side; the checks in workers that
        # start Python once each, not once a case.
        checks = concurrent.futures.ProcessPoolExecutor(os.cpu_count(), multiprocessing.get_context("forkserver"))
        with checks, concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            for problem in pool.map(check, range(len(cases)), cases):
                if problem:
                    print(problem)
                    failures += 1

        # RISC-V: an object assembled for relaxation (the compilers' default) is refused, by its
        # marks, and so is an ELF whose header names a hardware-float ABI.
        source = FIXTURE.format(entry="call ImageEntry\n .p2align 4\n nop", relocate="ret", function="@function",
                                tail=RISCV64_TAIL)
        # (LLD 14 itself refuses to link the relaxed object.)
        relaxed = build("relaxed", source, "riscv64", ["-mrelax"], link=False)
        strict = build("strict", source, "riscv64")
        # (The relaxed object last of the build's several: each is read.)
        for objects, words in (([strict + ".o", relaxed + ".o"], "linker relaxation"), ([strict + ".o"], None)):
            result = subprocess.run([sys.executable, CODECHECK, objdump, nm, strict + ".elf", "--objects", *objects],
                                    capture_output=True, text=True)
            if (result.returncode == 1) != (words is not None) or (words and words not in result.stderr):
                print(f"riscv64 object {os.path.basename(objects[-1])}: exit {result.returncode}\n{result.stderr}")
                failures += 1
        hard_float = build("hard_float", source.replace("call ImageEntry", "nop"), "riscv64", ["-mabi=lp64d"])
        result = subprocess.run([sys.executable, CODECHECK, objdump, nm, hard_float + ".elf"],
                                capture_output=True, text=True)
        if result.returncode != 1 or "hardware-float ABI" not in result.stderr:
            print(f"riscv64 hard-float ABI: exit {result.returncode}\n{result.stderr}")
            failures += 1

        # RelocateImage's object file may hold no relocation at all.
        clean = build("clean", FIXTURE.format(entry="nop", relocate="ret", function="%function", tail=""))
        external = build("external", FIXTURE.format(entry="nop", relocate="adrp x0, ImageEntry\n ret",
                                                    function="%function", tail=""))
        with open(external + ".s", "a") as out:
            out.write("    adrp x0, SomeData\n    .globl SomeData\n    .data\nSomeData: .quad 0\n")
        subprocess.run([clang, "--target=aarch64-none-elf", "-c", external + ".s", "-o", external + ".o"], check=True)
        for obj, expect_refused in ((clean + ".o", False), (external + ".o", True)):
            result = subprocess.run([sys.executable, CODECHECK, objdump, nm, clean + ".elf", "--relocate-object", obj],
                                    capture_output=True, text=True)
            if (result.returncode == 1) != expect_refused or (expect_refused and "relocation" not in result.stderr):
                print(f"relocate object {os.path.basename(obj)}: exit {result.returncode}\n{result.stderr}")
                failures += 1
        # And on every other machine, beside its clean code: an object that refers to data.
        for target, reference in [("x86_64", "lea SomeData(%rip), %rax"), ("i686", "movl $SomeData, %eax"),
                                  ("riscv64", "lla a0, SomeData"), ("riscv64", "j SomeData"),
                                  ("armv7a", "movw r0, #:lower16:SomeData")]:
            # (A jump to a symbol is no branch inside the routine, which GNU as leaves to the linker too.)
            image = os.path.join(work, f"case{next(i for i, case in enumerate(cases) if case[0] == target)}.elf")
            obj = build(f"external-{target}-{len(reference)}", f"    .text\n    {reference}\n    .data\nSomeData: .quad 0\n", target,
                        link=False)
            result = checked([objdump, nm, image, "--relocate-object", obj + ".o"])
            if result.returncode != 1 or "RelocateImage's object refers to a symbol" not in result.stderr:
                print(f"{target} relocate object that refers to data: exit {result.returncode}\n{result.stderr}")
                failures += 1
        # A wrong call is no pass: the build must not take it for one.
        for arguments in ([objdump, nm], [objdump, nm, clean + ".elf", "--relocate", clean + ".o"]):
            result = subprocess.run([sys.executable, CODECHECK, *arguments], capture_output=True, text=True)
            if result.returncode != 2 or "usage" not in result.stderr:
                print(f"codecheck {' '.join(arguments[2:])}: exit {result.returncode}, not a usage error")
                failures += 1
        # An image the check cannot read is no pass and no refusal of its code: exit 2, naming what is wrong.
        unsized = build("unsized", FIXTURE.format(entry="nop", relocate="", function="%function", tail=""))
        unended = build("unended", FIXTURE.format(entry="nop", relocate="ret", function="%function", tail="")
                        .replace("__CodeEnd", "CodeEnd"))
        foreign = os.path.join(work, "foreign.elf")
        with open(clean + ".elf", "rb") as source, open(foreign, "wb") as out:
            data = bytearray(source.read())
            data[18:20] = (21).to_bytes(2, "little")  # EM_PPC64
            out.write(data)
        unreadable = [(unsized + ".elf", "RelocateImage has no size"), (unended + ".elf", "symbols missing: __CodeEnd"),
                      (foreign, "ELF machine 21 is not")]
        # A tool that cannot start or that fails is named with its own words.
        refusing_nm = os.path.join(work, "refusing-nm")
        with open(refusing_nm, "w") as script:
            script.write("#!/bin/sh\necho 'stand-in nm: no symbols today' >&2\nexit 1\n")
        os.chmod(refusing_nm, 0o755)
        # An nm that leaves out the size of a symbol of none (as GNU nm does) still shows an unsized
        # RelocateImage.
        sizeless_nm = os.path.join(work, "sizeless-nm")
        with open(sizeless_nm, "w") as script:
            script.write(f"#!/bin/sh\n{nm} \"$@\" | awk 'NF == 4 && $2 ~ /^0+$/ {{ print $1, $3, $4; next }} {{ print }}'\n")
        os.chmod(sizeless_nm, 0o755)
        tools = [([objdump, os.path.join(work, "no-such-nm")], clean, "No such file or directory"),
                 ([objdump, refusing_nm], clean, "stand-in nm: no symbols today"),
                 ([objdump, sizeless_nm], unsized, "RelocateImage has no size")]
        for given, built, words in tools:
            result = subprocess.run([sys.executable, CODECHECK, *given, built + ".elf"], capture_output=True, text=True)
            if result.returncode != 2 or words not in result.stderr:
                print(f"codecheck with {os.path.basename(given[1])}: exit {result.returncode}, not 2 naming {words!r}:\n"
                      f"{result.stderr}")
                failures += 1
        # An objdump that leaves words of the code out of its listing (GNU objdump's "..." for zeros): the
        # code it did not show is not taken as checked. (Here the second word: each word is looked for.)
        skipping_objdump = os.path.join(work, "skipping-objdump")
        with open(skipping_objdump, "w") as script:
            script.write(f"#!/bin/sh\n{objdump} \"$@\" | awk '/^ *[0-9a-f]+:/ && ++seen == 2 {{ next }} {{ print }}'\n")
        os.chmod(skipping_objdump, 0o755)
        result = subprocess.run([sys.executable, CODECHECK, skipping_objdump, nm, clean + ".elf"], capture_output=True,
                                text=True)
        if result.returncode != 1 or "4: 1 words of the code range were not disassembled" not in result.stderr:
            print(f"codecheck with an objdump that skips a word: exit {result.returncode}\n{result.stderr}")
            failures += 1
        for elf, words in unreadable:
            result = subprocess.run([sys.executable, CODECHECK, objdump, nm, elf], capture_output=True, text=True)
            if result.returncode != 2 or words not in result.stderr:
                print(f"codecheck {os.path.basename(elf)}: exit {result.returncode}, not 2 naming {words!r}:\n"
                      f"{result.stderr}")
                failures += 1
    print(f"codecheck: {len(cases) + 13 + len(tools) + len(unreadable)} cases, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
