#!/usr/bin/env python3
"""Post-link check of the image's code: disassembles the code range of the
linked ELF with llvm-objdump and fails on any instruction that breaks the rules
of the machine or of the start-up code. The machine comes from the ELF header.

  codecheck.py OBJDUMP NM IMAGE.elf [--relocate-object RELOCATE.o] [--objects OBJECT.o...]

Rules for AArch64, over [ImageEntry, __CodeEnd):
  - no x18/w18: UEFI on AArch64 reserves the platform register for the firmware
  - no FP/SIMD register: the firmware need not have enabled or saved them for us
  - no literal-pool load (LDR/LDRSW/PRFM of a PC-relative literal): a literal is
    data stored in the code, and an address literal would need relocating
  - no Cortex-A53 erratum 835769 pair: a load or store directly followed by a
    64-bit multiply-accumulate
  - no ADRP in the last two words of a 4 KiB page (Cortex-A53 erratum 843419)
  - no branch-and-link inside RelocateImage: it runs before relocation and may
    call nothing; and, with --relocate-object, no relocation in its object file
    (no call, no global data, no constant pool of its own)
Rules for x86-64 and IA32, over the same range:
  - no SSE, AVX, MMX or x87 register or instruction: the firmware need not have
    saved them for us
  - no absolute address: every memory operand is register-based (or, on x86-64,
    RIP-relative), no MOVABS of an immediate that lies inside the image (linked
    at 0), no FS/GS segment (thread-local storage)
  - no call inside RelocateImage, and no relocation in its object file, as above
Rules for RISC-V 64, over the same range:
  - no gp or tp, read or written: the firmware's global and thread pointers
  - no FP register, instruction or status register, and the soft-float ABI in
    the ELF header: the firmware need not have enabled the FPU for us
  - no LUI-formed address of the image: an upper immediate that, with a 12-bit
    offset, reaches into the image (linked at 0) is an absolute address
  - no call (JAL or JALR that links) inside RelocateImage, and no relocation in
    its object file, as above
  - with --objects, no R_RISCV_ALIGN or R_RISCV_RELAX in any object: the code
    was assembled for linker relaxation, which may rewrite it into absolute or
    gp-relative forms
Rules for ARM (ARM and Thumb-2 code), over the same range:
  - no VFP or NEON register, instruction or system register, nor a coprocessor
    access to them (p10, p11): UEFI on ARM forbids floating point and SIMD to
    an image
  - no address of the image formed from an immediate: a word that the code
    loads from a literal pool, or a MOVW (with its MOVT), whose value lies
    inside the image (linked at 0) is an offset that must next be added to
    PC; used any other way it is an absolute address
  - no call (BL or BLX) inside RelocateImage, and no relocation in its object
    file, as above
  - no word in the code that is no instruction, apart from the literal pools
    that the mapping symbols mark as data
Exit status 0 when all hold, 1 with one line per broken rule, 2 on a usage or tool error.
"""
import re
import subprocess
import sys

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(?:(?:[0-9a-f]{2} ){3}[0-9a-f]{2}\s+)?(\S+)(?:\s+(.*?))?\s*$")  # data words show their bytes
X18 = re.compile(r"\b[wx]18\b")
FP_SIMD = re.compile(r"\b([bhsdq]([0-9]|[12][0-9]|3[01])|v([0-9]|[12][0-9]|3[01])(\.\w+)?)\b")
FP_SYSTEM = re.compile(r"\b(fpcr|fpsr)\b", re.IGNORECASE)
LITERAL_LOADS = ("ldr", "ldrsw", "prfm")
MULTIPLY_ACCUMULATE = ("madd", "msub", "smaddl", "smsubl", "umaddl", "umsubl")
BRANCH_AND_LINK = ("bl", "blr", "blraa", "blraaz", "blrab", "blrabz")
EM_AARCH64, EM_X86_64, EM_RISCV, EM_386, EM_ARM = 183, 62, 243, 3, 40
EF_RISCV_FLOAT_ABI = 0x6
RISCV_GP_TP = re.compile(r"\b(gp|tp|x3|x4)\b")
RISCV_FP = re.compile(r"\bf(t([0-9]|1[01])|s([0-9]|1[01])|a[0-7]|[0-9]|[12][0-9]|3[01])\b|\b(fflags|frm|fcsr)\b")
RISCV_LINKING_JUMPS = ("jal", "jalr")
LOCAL_BRANCH = re.compile(r"\sR_RISCV_(RVC_)?(BRANCH|JAL|JUMP)\s+\.L\w*$")
RISCV_RELAXATION = re.compile(r"\bR_RISCV_(ALIGN|RELAX)\b")
X86_VECTOR = re.compile(r"%([xyz]mm[0-9]+|mm[0-7]|st(\([0-7]\))?)\b")
X86_SEGMENT = re.compile(r"%[fg]s:")
# A memory operand at a bare address (no register base, no %rip): "0x10" or
# "0x10(,%rax,8)", but not an immediate ("$0x10") or a branch target.
X86_ABSOLUTE = re.compile(r"(^|[\s,])(-?0x[0-9a-f]+|-?[0-9]+)(\(,|\s*$|,)")
X86_BRANCHES = ("j", "call", "loop", "jmp")
ARM_CONDITIONS = "(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
# BL and BLX with any condition; "blt", "blo", "bls" and "ble" are conditional plain branches.
ARM_CALL = re.compile(rf"^blx?{ARM_CONDITIONS}(\.w)?$")
ARM_FP_REGISTER = re.compile(r"\b([sd]([0-9]|[12][0-9]|3[01])|q([0-9]|1[0-5]))\b|\b(fpscr|fpexc|fpsid|fpinst2?|mvfr[0-2])\b")
ARM_COPROCESSOR = re.compile(r"^(mcrr?|mrrc|mrc|cdp|ldc|stc)2?l?" + ARM_CONDITIONS + r"$")
ARM_FP_COPROCESSOR = re.compile(r"\b(p10|p11)\b")
ARM_LITERAL_LOAD = re.compile(r"^ldr" + ARM_CONDITIONS + r"(\.w)?$")
ARM_REGISTER = r"(r[0-9]|r1[0-2]|sb|sl|fp|ip|lr)"
ARM_NUMBER = r"(?:0x[0-9a-f]+|\d+)"  # LLVM 19 shows immediates in hex, LLVM 14 in decimal


def run(command):
    try:
        return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        detail = getattr(error, "stderr", "") or str(error)
        print(f"codecheck: {' '.join(command)} failed: {detail.strip()}", file=sys.stderr)
        sys.exit(2)


def symbols(nm, elf):
    """name -> (address, size)"""
    found = {}
    for line in run([nm, "-S", elf]).splitlines():
        fields = line.split()
        if len(fields) == 4:
            found[fields[3]] = (int(fields[0], 16), int(fields[1], 16))
        elif len(fields) == 3:
            found[fields[2]] = (int(fields[0], 16), 0)
    return found


def is_memory_access(mnemonic):
    return mnemonic.startswith(("ld", "st", "prfm", "cas", "swp"))


def elf_header(path):
    """(e_machine, e_flags) of an ELF64 or ELF32 file."""
    with open(path, "rb") as elf:
        head = elf.read(52)
    if head[:4] != b"\x7fELF" or len(head) < 52:
        print(f"codecheck: {path} is not an ELF file", file=sys.stderr)
        sys.exit(2)
    flags = 48 if head[4] == 2 else 36  # ELFCLASS64, else ELFCLASS32
    return int.from_bytes(head[18:20], "little"), int.from_bytes(head[flags:flags + 4], "little")


def check_riscv64(listing, relocate, image_end, flags):
    """(address, mnemonic, operands) rows of RISC-V code, disassembled without
    aliases, and the ELF header's e_flags -> problems."""
    problems = []
    if flags & EF_RISCV_FLOAT_ABI:
        problems.append("the ELF header names a hardware-float ABI: is some code built without -mabi=lp64?")
    for address, mnemonic, operands in listing:
        where = f"0x{address:x}: {mnemonic} {operands}".rstrip()
        code = operands.split("<")[0]  # llvm-objdump's symbol names
        if mnemonic == "<unknown>":
            problems.append(f"{where}: bytes in the code that are no instruction")
        if RISCV_GP_TP.search(code):
            problems.append(f"{where}: uses gp or tp, which the firmware keeps")
        bare = mnemonic.removeprefix("c.")
        if RISCV_FP.search(code) or (bare.startswith("f") and not bare.startswith("fence")):
            problems.append(f"{where}: uses an FP register or instruction")
        if bare == "lui":
            upper = (int(code.split(",")[1], 0) << 12) & 0xFFFFFFFF
            upper -= (upper & 0x80000000) << 1  # sign-extended, as LUI does on RV64
            if upper + 2047 >= 0 and upper - 2048 < image_end:
                problems.append(f"{where}: an upper immediate that reaches into the image, an absolute address")
        calls = mnemonic in ("c.jal", "c.jalr") or (mnemonic in RISCV_LINKING_JUMPS
                                                    and not code.startswith("zero,"))
        if relocate[0] <= address < relocate[1] and calls:
            problems.append(f"{where}: RelocateImage calls a routine, which it may not before relocation")
    return problems


def check_x86(listing, relocate, image_end):
    """(address, mnemonic, operands) rows of x86-64 or IA32 code -> problems."""
    problems = []
    for address, mnemonic, operands in listing:
        where = f"0x{address:x}: {mnemonic} {operands}".rstrip()
        code = operands.split("#")[0].split("<")[0]  # llvm-objdump's comments and symbol names
        if mnemonic in ("<unknown>", "(bad)", ".byte"):
            problems.append(f"{where}: bytes in the code that are no instruction")
        if X86_VECTOR.search(code) or mnemonic.startswith("f"):
            problems.append(f"{where}: uses an SSE, MMX or x87 register")
        immediate = re.match(r"\s*\$(-?(0x[0-9a-f]+|[0-9]+))", code)
        if (mnemonic.startswith("movabs") and immediate
                and 0 <= int(immediate.group(1), 0) % (1 << 64) < image_end):
            problems.append(f"{where}: a 64-bit immediate inside the image, an absolute address")
        if X86_SEGMENT.search(code):
            problems.append(f"{where}: a segment override (thread-local storage)")
        # A branch's target is no memory operand, but an indirect branch's is ("*0x10", "*0x10(,%eax,4)").
        memory = code.strip()
        if mnemonic.startswith(X86_BRANCHES):
            memory = memory[1:] if memory.startswith("*") else ""
        if X86_ABSOLUTE.search(memory.replace("$", "#")):
            problems.append(f"{where}: a memory operand at an absolute address")
        if relocate[0] <= address < relocate[1] and mnemonic.startswith("call"):
            problems.append(f"{where}: RelocateImage calls a routine, which it may not before relocation")
    return problems


def arm_pc_offset_use(listing, index, register):
    """Whether the first instruction after listing[index] that names the
    register adds PC to it, as a PC-relative offset is used."""
    mention = re.compile(rf"\b{register}\b")
    for _, mnemonic, operands in listing[index + 1:]:
        code = operands.split("@")[0]
        if not mention.search(code):
            continue
        parts = [part.strip() for part in code.split(",")]
        return (mnemonic.startswith("add") and parts[0] == register
                and sorted(parts[1:]) in (["pc"], ["pc", register]))
    return False


def check_arm(listing, relocate, image_end):
    """(address, mnemonic, operands) rows of ARM and Thumb-2 code, literal pool
    words (".word") among them -> problems."""
    problems = []
    words = {address: int(operands, 0) for address, mnemonic, operands in listing if mnemonic == ".word"}
    for index, (address, mnemonic, operands) in enumerate(listing):
        where = f"0x{address:x}: {mnemonic} {operands}".rstrip()
        code = operands.split("@")[0]  # llvm-objdump's comments: targets and symbol names
        if mnemonic in ("<unknown>", "udf") or mnemonic.startswith("udf."):
            problems.append(f"{where}: a word in the code that is no instruction")
        if (mnemonic.startswith("v") or ARM_FP_REGISTER.search(code)
                or (ARM_COPROCESSOR.match(mnemonic) and ARM_FP_COPROCESSOR.search(code))):
            problems.append(f"{where}: uses a VFP or NEON register or instruction")
        if relocate[0] <= address < relocate[1] and ARM_CALL.match(mnemonic):
            problems.append(f"{where}: RelocateImage calls a routine, which it may not before relocation")
        formed = None  # (register, value) of an immediate the code forms
        literal = re.match(rf"^({ARM_REGISTER}|pc), \[pc(, #-?{ARM_NUMBER})?\]", code)
        if ARM_LITERAL_LOAD.match(mnemonic) and literal:
            target = re.search(r"@ 0x([0-9a-f]+)", operands)
            value = words.get(int(target.group(1), 16)) if target else None
            if value is None:
                problems.append(f"{where}: loads from the code where no literal word lies")
            else:
                formed = (literal.group(1), value)
        moved = re.match(rf"^{ARM_REGISTER}, #({ARM_NUMBER})$", code)
        if mnemonic.startswith("movw") and moved:
            value, register = int(moved.group(2), 0), moved.group(1)
            following = listing[index + 1] if index + 1 < len(listing) else None
            upper = following and re.match(rf"^{register}, #({ARM_NUMBER})$", following[2].split("@")[0])
            if following and following[1].startswith("movt") and upper:
                value |= int(upper.group(1), 0) << 16
                index += 1
            formed = (register, value)
        # (Loaded into PC, the word is a branch's target: an address, never an offset.)
        if formed and 0 <= formed[1] < image_end and (formed[0] == "pc"
                                                      or not arm_pc_offset_use(listing, index, formed[0])):
            problems.append(f"{where}: 0x{formed[1]:x} lies inside the image and is not added to PC:"
                            " an absolute address")
    return problems


def check_aarch64(listing, relocate):
    """(address, mnemonic, operands) rows of AArch64 code -> problems."""
    problems = []
    previous = None
    for address, mnemonic, operands in listing:
        where = f"0x{address:x}: {mnemonic} {operands}".rstrip()
        if mnemonic in ("<unknown>", ".word", ".inst", "udf"):
            problems.append(f"{where}: a word in the code that is no instruction")
        if X18.search(operands):
            problems.append(f"{where}: uses x18, the platform register that UEFI reserves")
        if FP_SIMD.search(operands) or FP_SYSTEM.search(operands) or mnemonic.startswith(("fmov", "fcvt")):
            problems.append(f"{where}: uses an FP/SIMD register")
        if mnemonic in LITERAL_LOADS and "[" not in operands:
            problems.append(f"{where}: loads a literal from the code (a literal pool)")
        if mnemonic == "adrp" and address % 4096 in (0xFF8, 0xFFC):
            problems.append(f"{where}: ADRP in the last two words of a 4 KiB page (Cortex-A53 erratum 843419)")
        if (mnemonic in MULTIPLY_ACCUMULATE and operands.startswith("x") and not operands.endswith("xzr")
                and previous is not None and is_memory_access(previous[1])):
            problems.append(f"{where}: a 64-bit multiply-accumulate directly after the memory access at"
                            f" 0x{previous[0]:x} (Cortex-A53 erratum 835769)")
        if relocate[0] <= address < relocate[1] and mnemonic in BRANCH_AND_LINK:
            problems.append(f"{where}: RelocateImage calls a routine, which it may not before relocation")
        previous = (address, mnemonic)
    return problems


USAGE = "usage: codecheck.py OBJDUMP NM IMAGE.elf [--relocate-object RELOCATE.o] [--objects OBJECT.o...]"


def main(argv):
    objects = []
    if "--objects" in argv:
        objects = argv[argv.index("--objects") + 1:]
        argv = argv[:argv.index("--objects")]
    if len(argv) not in (3, 5) or (len(argv) == 5 and argv[3] != "--relocate-object"):
        print(USAGE, file=sys.stderr)
        return 2
    objdump, nm, elf = argv[:3]
    found = symbols(nm, elf)
    missing = [name for name in ("ImageEntry", "__CodeEnd", "RelocateImage") if name not in found]
    if missing:
        print(f"codecheck: {elf}: symbols missing: {' '.join(missing)}", file=sys.stderr)
        return 2
    start, end = found["ImageEntry"][0], found["__CodeEnd"][0]
    relocate = (found["RelocateImage"][0], sum(found["RelocateImage"]))
    if relocate[1] == relocate[0]:
        print(f"codecheck: {elf}: RelocateImage has no size", file=sys.stderr)
        return 2
    machine, flags = elf_header(elf)
    if machine not in (EM_AARCH64, EM_X86_64, EM_RISCV, EM_386, EM_ARM):
        print(f"codecheck: {elf}: ELF machine {machine} is not AArch64, x86-64, RISC-V, IA32 or ARM", file=sys.stderr)
        return 2
    options = ["-M", "no-aliases"] if machine in (EM_AARCH64, EM_RISCV) else []
    if machine == EM_RISCV:
        # Decoded whatever the image was built for, so that an FP instruction shows as one.
        options += ["--mattr=+m,+a,+f,+d,+c"]
    text = run([objdump, "-d", "--no-show-raw-insn", *options, f"--start-address=0x{start:x}",
                f"--stop-address=0x{end:x}", elf])
    listing = []
    for line in text.splitlines():
        match = INSTRUCTION.match(line)
        if match:
            listing.append((int(match.group(1), 16), match.group(2), match.group(3) or ""))
    if machine == EM_AARCH64:
        problems = check_aarch64(listing, relocate)
        covered = {address for address, _, _ in listing}
        gaps = [address for address in range(start, end, 4) if address not in covered]
        if gaps:
            problems.append(f"0x{gaps[0]:x}: {len(gaps)} words of the code range were not disassembled")
    elif machine == EM_RISCV:
        problems = check_riscv64(listing, relocate, found.get("__ImageEnd", (end, 0))[0], flags)
        for obj in objects:
            for line in run([objdump, "-r", obj]).splitlines():
                if RISCV_RELAXATION.search(line):
                    problems.append(f"{obj}: relocation {' '.join(line.split()[1:])}: assembled for linker"
                                    " relaxation; build with -mno-relax (.option norelax in assembly)")
                    break
    elif machine == EM_ARM:
        problems = check_arm(listing, relocate, found.get("__ImageEnd", (end, 0))[0])
    else:
        image_end = found.get("__ImageEnd", (end, 0))[0]
        problems = check_x86(listing, relocate, image_end)
    if len(argv) == 5:
        # GNU as for RISC-V leaves its branches to local labels for the linker
        # to resolve, relaxation or not: jumps inside the routine, not symbols.
        # Clang for ARM writes an unwind index entry for every function, which
        # names the function's own code; the layout discards the index.
        relocations, section = [], ""
        for line in run([objdump, "-r", argv[4]]).splitlines():
            records = re.match(r"^RELOCATION RECORDS FOR \[(.*)\]:$", line)
            if records:
                section = records.group(1)
            elif (re.match(r"^[0-9a-f]{8,} ", line) and not LOCAL_BRANCH.search(line)
                  and not section.startswith(".ARM.exidx")):
                relocations.append(line)
        for line in relocations:
            problems.append(f"{argv[4]}: relocation {' '.join(line.split()[1:])}: RelocateImage's object"
                            " refers to a symbol (a call, global data or a constant pool)")
    for problem in problems:
        print(f"codecheck: {elf}: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
