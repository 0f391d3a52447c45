#!/usr/bin/env python3
"""The build's own checks are wired in: a copy of the sources that breaks exactly one rule, built
through the real build (CMake and ninja, target hello), must fail, naming the rule, and leave no image.
The fixtures of one machine's targets take turns in one configured copy, the machines' copies in
parallel; the unbroken copy must build, before each fixture too.

  build_checks.py WORK_DIRECTORY
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES_FUNCTION = "function(image_sources variable arch)\n"
IMAGE_SOURCES = "      ${PROJECT_SOURCE_DIR}/report/report.cpp\n"


def add_source(name, text, arch="aarch64"):
    """A fixture: one more assembly file among the sources of the machine's images."""
    def apply(tree):
        with open(os.path.join(tree, "startup", name), "w") as file:
            file.write(text)
        edit(tree, "startup/CMakeLists.txt", SOURCES_FUNCTION, SOURCES_FUNCTION + "  set(extra)\n"
             f'  if(arch STREQUAL "{arch}")\n    set(extra ${{CMAKE_CURRENT_SOURCE_DIR}}/{name})\n  endif()\n')
        edit(tree, "startup/CMakeLists.txt", IMAGE_SOURCES, IMAGE_SOURCES + "      ${extra}\n")
    return apply


def both(*fixtures):
    return lambda tree: [apply(tree) for apply in fixtures]


def replace(path, old, new):
    return lambda tree: edit(tree, path, old, new)


def edit(tree, path, old, new):
    path = os.path.join(tree, path)
    with open(path) as file:
        text = file.read()
    if old not in text:
        raise SystemExit(f"build_checks.py: {old!r} is not in {path}; the fixture needs updating")
    with open(path, "w") as file:
        file.write(text.replace(old, new, 1))


def call_in_relocate(arch):
    """A fixture: RelocateImage calls a routine of the machine's own (one assembly file more)."""
    back = "bx lr" if arch == "arm" else "ret"
    return both(add_source("fixture.S", f".text\n.globl FixtureHelper\n.hidden FixtureHelper\nFixtureHelper:\n    {back}\n",
                           arch),
                replace("startup/relocate.cpp", "  return RelocateWith", "  FixtureHelper();\n  return RelocateWith"),
                replace("startup/relocate.cpp", 'extern "C" EFI_STATUS EFIAPI RelocateImage',
                        'extern "C" void FixtureHelper();\nextern "C" EFI_STATUS EFIAPI RelocateImage'))


# The code check's fixtures grow the image; a larger limit keeps the size check out of their way.
ROOM = ["-DIMAGE_MAX_SIZE=4096"]
# name, target, how the copy is broken, cmake options, the words the failing build must print
# (None: it must build)
FIXTURES = [
    ("unbroken", "hello", lambda tree: None, [], None),
    # Right behind the unbroken build, with nothing else changed: a linker script changed in a built
    # copy must relink the image, which depends on the scripts.
    ("link check: the image end", "hello", replace("startup/layout.ld", ". = ALIGN(. + 16, 32) - 16;", ". = ALIGN(. + 16, 32);"),
     [], "the image end must be a multiple of SectionAlignment (0x20)"),
    # and a header changed, the objects that include it (header.S, through arch.h).
    ("header check: a header's machine", "hello",
     replace("startup/aarch64/arch.h", "IMAGE_FILE_MACHINE_TARGET IMAGE_FILE_MACHINE_ARM64", "IMAGE_FILE_MACHINE_TARGET IMAGE_FILE_MACHINE_AMD64"),
     [], "Machine is 0x8664, expected 0xaa64"),
    ("unbroken x86-64", "hello-x86_64", lambda tree: None, [], None),
    # A rule added to the code check is a reason to check the image again. (First of its target's
    # broken builds: after a failed one, ninja would run the step again whatever it depends on.)
    ("code check: a new rule", "hello",
     replace("tools/codecheck.py", "    for problem in problems:\n",
             '    problems.append("a rule the fixture added")\n    for problem in problems:\n'), [],
     "a rule the fixture added"),
    ("code check: x18", "hello", add_source("fixture.S", ".text\nUsesX18:\n    mov x18, #1\n    ret\n"), ROOM,
     "uses x18, the platform register that UEFI reserves"),
    ("code check: FP/SIMD", "hello", add_source("fixture.S", ".text\nUsesSimd:\n    fmov d0, xzr\n    ret\n"), ROOM,
     "uses an FP/SIMD register"),
    ("code check: a call in RelocateImage", "hello",
     call_in_relocate("aarch64"), ROOM,
     "RelocateImage calls a routine, which it may not before relocation"),
    # Seen only in RelocateImage's object, which the build must hand to the check: no call, but a constant.
    ("code check: data in RelocateImage's object", "hello",
     both(replace("startup/relocate.cpp", "  return RelocateWith", "  if (FixtureFlag != 0) return 0;\n  return RelocateWith"),
          replace("startup/relocate.cpp", 'extern "C" EFI_STATUS EFIAPI RelocateImage',
                  'extern "C" const volatile int FixtureFlag = 0;\nextern "C" EFI_STATUS EFIAPI RelocateImage')), ROOM,
     "RelocateImage's object refers to a symbol"),
    ("code check x86-64: a call in RelocateImage", "hello-x86_64",
     call_in_relocate("x86_64"), ROOM,
     "RelocateImage calls a routine, which it may not before relocation"),
    ("code check x86-64: SSE", "hello-x86_64",
     add_source("fixture.S", ".text\nUsesSse:\n    movaps %xmm0, %xmm1\n    ret\n", "x86_64"), ROOM,
     "uses an SSE, MMX or x87 register"),
    ("code check x86-64: an absolute address", "hello-x86_64",
     add_source("fixture.S", ".text\nAbsolute:\n    movq 0x1000, %rax\n    ret\n", "x86_64"), ROOM,
     "a memory operand at an absolute address"),
    # Seen only in the objects, each of which the build must hand to the check.
    ("code check RISC-V (GCC): an object assembled for relaxation", "hello-riscv64-gcc",
     add_source("fixture.S", ".option relax\n.text\nRelaxed:\n    call Relaxed\n    ret\n", "riscv64"), ROOM,
     "assembled for linker relaxation"),
    ("unbroken IA32", "hello-ia32", lambda tree: None, [], None),
    ("unbroken IA32 (GCC)", "hello-ia32-gcc", lambda tree: None, [], None),
    ("code check IA32: a call in RelocateImage", "hello-ia32",
     call_in_relocate("ia32"), ROOM,
     "RelocateImage calls a routine, which it may not before relocation"),
    ("code check IA32: x87", "hello-ia32-gcc",
     add_source("fixture.S", ".text\nUsesX87:\n    fldz\n    ret\n", "ia32"), ROOM,
     "uses an SSE, MMX or x87 register"),
    ("code check IA32: an absolute address", "hello-ia32",
     add_source("fixture.S", ".text\nAbsolute:\n    movl 0x1000, %eax\n    ret\n", "ia32"), ROOM,
     "a memory operand at an absolute address"),
    ("link check IA32: a stored pointer", "hello-ia32-gcc",
     add_source("fixture.S", ".data\nStored:\n    .long ImageStart\n", "ia32"), ROOM,
     "the image needs relocation entries"),
    ("header check IA32: PE32+ magic", "hello-ia32",
     replace("startup/header.S", "#define OPTIONAL_HEADER_MAGIC IMAGE_NT_OPTIONAL_HDR32_MAGIC",
             "#define OPTIONAL_HEADER_MAGIC IMAGE_NT_OPTIONAL_HDR64_MAGIC"), [],
     "Magic is 0x20b, expected 0x10b"),
    ("size limit IA32", "hello-ia32",
     add_source("fixture.S", ".section .rodata\nPadding:\n    .fill 256, 1, 1\n", "ia32"), [],
     "more than --max-size 1600"),
    # The GCC images are held to the same limit.
    ("size limit IA32 (GCC)", "hello-ia32-gcc",
     add_source("fixture.S", ".section .rodata\nPadding:\n    .fill 256, 1, 1\n", "ia32"), [],
     "more than --max-size 1600"),
    ("unbroken ARM", "hello-arm", lambda tree: None, [], None),
    ("unbroken ARM (GCC)", "hello-arm-gcc", lambda tree: None, [], None),
    ("code check ARM: a call in RelocateImage", "hello-arm",
     call_in_relocate("arm"), ROOM,
     "RelocateImage calls a routine, which it may not before relocation"),
    ("code check ARM: VFP", "hello-arm-gcc",
     add_source("fixture.S", ".syntax unified\n.fpu vfpv3\n.text\nUsesVfp:\n    vmov.f64 d0, #1.0\n    bx lr\n", "arm"),
     ROOM, "uses a VFP or NEON register or instruction"),
    ("code check ARM: an absolute address", "hello-arm",
     add_source("fixture.S", ".syntax unified\n.text\nAbsolute:\n    movw r0, #0x200\n    ldr r0, [r0]\n    bx lr\n",
                "arm"), ROOM,
     "lies inside the image and is not added to PC"),
    ("link check ARM: a stored pointer", "hello-arm-gcc",
     add_source("fixture.S", ".data\nStored:\n    .long ImageStart\n", "arm"), ROOM,
     "the image needs relocation entries"),
    ("header check ARM: a Thumb entry stub", "hello-arm",
     replace("startup/arm/entry.S", "    .arm\n", "    .thumb\n    .thumb_func\n"), [],
     "ImageEntry is Thumb code"),
    ("size limit ARM", "hello-arm",
     add_source("fixture.S", ".section .rodata\nPadding:\n    .fill 256, 1, 1\n", "arm"), [],
     "more than --max-size 1600"),
    ("size limit", "hello", add_source("fixture.S", ".section .rodata\nPadding:\n    .fill 256, 1, 1\n"), [],
     "more than --max-size 1600"),
    ("size limit x86-64", "hello-x86_64",
     add_source("fixture.S", ".section .rodata\nPadding:\n    .fill 256, 1, 1\n", "x86_64"), [],
     "more than --max-size 1600"),
    ("header check: Subsystem", "hello", replace("startup/header.S", "    .short IMAGE_SUBSYSTEM_EFI_APPLICATION ", "    .short 11 "), [],
     "Subsystem is 0xb, expected 0xa"),
    # A changed post-link check is a reason to check the image again: after an unbroken build (a failed
    # one makes ninja run the step again whatever it depends on).
    ("unbroken, again", "hello", lambda tree: None, [], None),
    ("header check: a new imagecheck", "hello",
     replace("tools/imagecheck.cpp", "  bool AllowRelocations = false;\n",
             '  std::fprintf(stderr, "imagecheck: a rule the fixture added\\n");\n  return 1;\n'
             "  bool AllowRelocations = false;\n"), [],
     "a rule the fixture added"),
]


def image_of(target):
    """Where the build puts the target's image: hello-x86_64-gcc's is x86_64/gcc/hello.efi."""
    return os.path.join(*target.split("-")[1:], "hello.efi")


def machine_of(target):
    """The machine a target's image is for: hello's is AArch64's, hello-ia32-gcc's IA32's."""
    return (target.split("-")[1:] or ["aarch64"])[0]


def snapshot(tree):
    """Every source file of the copy (its build tree aside) and its bytes."""
    files = {}
    for directory, subdirectories, names in os.walk(tree):
        if directory == tree:
            subdirectories.remove("build")
        for name in names:
            with open(os.path.join(directory, name), "rb") as file:
                files[os.path.join(directory, name)] = file.read()
    return files


def restore(tree, files):
    """Puts the copy's sources back as snapshot found them: what a fixture changed, added or removed."""
    now = snapshot(tree)
    for path in now.keys() - files.keys():
        os.remove(path)
    for path, data in files.items():
        if now.get(path) != data:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(data)


def check_machine(work, machine, fixtures, sources):
    """The fixtures of one machine's targets, one after another in one configured copy, the copy put
    back after each: each broken build finds the image an unbroken build of its target made in place,
    so a failed check must also remove it (the next step would take it as this one's). Each target's
    unbroken image is built once and put back before each of its broken builds, which rebuilds what
    the fixture and the copy put back changed."""
    tree = os.path.join(work, machine)
    build = os.path.join(tree, "build")
    shutil.rmtree(tree, ignore_errors=True)
    for relative in sources:
        os.makedirs(os.path.dirname(os.path.join(tree, relative)), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, relative), os.path.join(tree, relative))
    said = subprocess.run(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=clang++"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if said.returncode != 0:
        return [(name, [f"cmake could not configure the copy:\n{said.stdout[-2000:]}"]) for name, *_ in fixtures]
    pristine = snapshot(tree)
    given = []  # the cmake options the build tree has now
    results = []

    def built(target):
        return subprocess.run(["cmake", "--build", build, "--", target], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    unbroken = {}  # target: the bytes of the image an unbroken build made
    for name, target, apply, options, words in fixtures:
        image = os.path.join(build, image_of(target))
        if options != given:
            # Each fixture's options alone: those of the one before go back to their defaults.
            unset = [f"-U{option[2:].split('=')[0]}" for option in given]
            said = subprocess.run(["cmake", *unset, *options, build], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            if said.returncode != 0:
                results.append((name, [f"cmake could not take {options}:\n{said.stdout[-2000:]}"]))
                continue
            given = options
        if words is None or target not in unbroken:
            first = built(target)
            if first.returncode != 0:
                what = "the unbroken copy does not build" if words is None else "the copy does not build before it is broken"
                results.append((name, [f"{what}:\n{first.stdout[-2000:]}"]))
                continue
            if not os.path.exists(image):
                results.append((name, [f"the unbroken build made no {image_of(target)}"]))
                continue
            with open(image, "rb") as file:
                unbroken[target] = file.read()
            if words is None:
                results.append((name, []))
                continue
        else:
            with open(image, "wb") as file:
                file.write(unbroken[target])
        apply(tree)
        done = built(target)
        problems = []
        if done.returncode == 0:
            problems.append("the broken copy built")
        elif words not in done.stdout:
            problems.append(f"the build failed without naming the rule ({words!r}):\n{done.stdout[-2000:]}")
        elif os.path.exists(image):
            problems.append("a failed check left hello.efi behind")
        results.append((name, problems))
        restore(tree, pristine)
    shutil.rmtree(tree, ignore_errors=True)
    return results


def main():
    work = os.path.abspath(sys.argv[1])
    os.makedirs(work, exist_ok=True)
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           stdout=subprocess.PIPE, check=True).stdout
    sources = [relative for relative in files.decode().split("\0") if relative]
    # One configured copy for each machine: a configure and the host tools once, not once a fixture
    # or a target.
    machines = {}
    for fixture in FIXTURES:
        machines.setdefault(machine_of(fixture[1]), []).append(fixture)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(machines)) as pool:
        results = [result for machine in pool.map(lambda name: check_machine(work, name, machines[name], sources),
                                                  machines)
                   for result in machine]
    for name, problems in results:
        print(f"{'FAIL' if problems else 'ok  '} {name}" + "".join(f"\n  {p}" for p in problems))
    return 1 if any(problems for _, problems in results) else 0


if __name__ == "__main__":
    sys.exit(main())
