#!/usr/bin/env python3
"""The build's own checks are wired in: a copy of the sources that breaks exactly one rule, built
through the real build (CMake and ninja, target hello), must fail, naming the rule. Each fixture is
built in its own copy, in parallel; the unbroken copy must build.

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
    ("unbroken x86-64", "hello-x86_64", lambda tree: None, [], None),
    ("code check: x18", "hello", add_source("fixture.S", ".text\nUsesX18:\n    mov x18, #1\n    ret\n"), ROOM,
     "uses x18, the platform register that UEFI reserves"),
    ("code check: FP/SIMD", "hello", add_source("fixture.S", ".text\nUsesSimd:\n    fmov d0, xzr\n    ret\n"), ROOM,
     "uses an FP/SIMD register"),
    ("code check: a call in RelocateImage", "hello",
     call_in_relocate("aarch64"), ROOM,
     "RelocateImage calls a routine, which it may not before relocation"),
    ("code check x86-64: a call in RelocateImage", "hello-x86_64",
     call_in_relocate("x86_64"), ROOM,
     "RelocateImage calls a routine, which it may not before relocation"),
    ("code check x86-64: SSE", "hello-x86_64",
     add_source("fixture.S", ".text\nUsesSse:\n    movaps %xmm0, %xmm1\n    ret\n", "x86_64"), ROOM,
     "uses an SSE, MMX or x87 register"),
    ("code check x86-64: an absolute address", "hello-x86_64",
     add_source("fixture.S", ".text\nAbsolute:\n    movq 0x1000, %rax\n    ret\n", "x86_64"), ROOM,
     "a memory operand at an absolute address"),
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
]
# Fixtures whose copy is built unbroken first, then broken and built again: the failed check must
# leave no image behind, not the one the first build made, which the next step would take as this one.
BUILT_BEFORE = {"header check: Subsystem", "code check: x18"}


def build(work, fixture):
    name, target, apply, options, words = fixture
    tree = os.path.join(work, "".join(c if c.isalnum() else "-" for c in name))
    shutil.rmtree(tree, ignore_errors=True)
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           stdout=subprocess.PIPE, check=True).stdout
    for relative in filter(None, files.decode().split("\0")):
        os.makedirs(os.path.dirname(os.path.join(tree, relative)), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, relative), os.path.join(tree, relative))
    if name not in BUILT_BEFORE:
        apply(tree)
    said = subprocess.run(["cmake", "-S", tree, "-B", os.path.join(tree, "build"), "-G", "Ninja",
                           "-DCMAKE_CXX_COMPILER=clang++", *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    if said.returncode != 0:
        return name, [f"cmake could not configure the copy:\n{said.stdout[-2000:]}"]

    def built():
        return subprocess.run(["cmake", "--build", os.path.join(tree, "build"), "--", target], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    if name in BUILT_BEFORE:
        first = built()
        if first.returncode != 0:
            return name, [f"the copy does not build before it is broken:\n{first.stdout[-2000:]}"]
        apply(tree)
    done = built()
    problems = []
    if words is None and done.returncode != 0:
        problems.append(f"the unbroken copy does not build:\n{done.stdout[-2000:]}")
    elif words is not None and done.returncode == 0:
        problems.append("the broken copy built")
    elif words is not None and words not in done.stdout:
        problems.append(f"the build failed without naming the rule ({words!r}):\n{done.stdout[-2000:]}")
    elif words is not None and any(os.path.exists(os.path.join(tree, "build", d, "hello.efi"))
                                   for d in ("", "x86_64", "ia32", "ia32/gcc", "arm", "arm/gcc")):
        problems.append("a failed check left hello.efi behind")
    shutil.rmtree(tree, ignore_errors=True)
    return name, problems


def main():
    work = os.path.abspath(sys.argv[1])
    os.makedirs(work, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(FIXTURES)) as pool:
        results = list(pool.map(lambda fixture: build(work, fixture), FIXTURES))
    for name, problems in results:
        print(f"{'FAIL' if problems else 'ok  '} {name}" + "".join(f"\n  {p}" for p in problems))
    return 1 if any(problems for _, problems in results) else 0


if __name__ == "__main__":
    sys.exit(main())
