#!/usr/bin/env python3
"""The post-link check must fail the build for every broken rule: each case
corrupts a copy of a good image and expects imagecheck to refuse it, naming
what is wrong. Every header field is flipped, one bit at a time.

  imagecheck_test.py IMAGECHECK IMAGE.efi IMAGE.elf POINTERS.efi POINTERS.elf [--no-padding]
"""
import os
import struct
import subprocess
import sys
import tempfile

# The PE32+ header as the format lays it out behind a 64-byte DOS header:
# (offset, width, the name a refusal must use).
FIELDS = [
    (0x00, 2, "e_magic"), (0x20, 1, "DOS header byte"), (0x3C, 4, "e_lfanew"), (0x40, 4, "PE signature"),
    (0x44, 2, "Machine"), (0x46, 2, "NumberOfSections"), (0x48, 4, "TimeDateStamp"),
    (0x4C, 4, "PointerToSymbolTable"), (0x50, 4, "NumberOfSymbols"), (0x54, 2, "SizeOfOptionalHeader"),
    (0x56, 2, "Characteristics"), (0x58, 2, "Magic"), (0x5A, 1, "MajorLinkerVersion"),
    (0x5B, 1, "MinorLinkerVersion"), (0x5C, 4, "SizeOfCode"), (0x60, 4, "SizeOfInitializedData"),
    (0x64, 4, "SizeOfUninitializedData"), (0x68, 4, "AddressOfEntryPoint"), (0x6C, 4, "BaseOfCode"),
    (0x70, 8, "ImageBase"), (0x78, 4, "SectionAlignment"), (0x7C, 4, "FileAlignment"),
    (0x80, 2, "MajorOperatingSystemVersion"), (0x82, 2, "MinorOperatingSystemVersion"),
    (0x84, 2, "MajorImageVersion"), (0x86, 2, "MinorImageVersion"), (0x88, 2, "MajorSubsystemVersion"),
    (0x8A, 2, "MinorSubsystemVersion"), (0x8C, 4, "Win32VersionValue"), (0x90, 4, "SizeOfImage"),
    (0x94, 4, "SizeOfHeaders"), (0x98, 4, "CheckSum"), (0x9C, 2, "Subsystem"), (0x9E, 2, "DllCharacteristics"),
    (0xA0, 8, "SizeOfStackReserve"), (0xA8, 8, "SizeOfStackCommit"), (0xB0, 8, "SizeOfHeapReserve"),
    (0xB8, 8, "SizeOfHeapCommit"), (0xC0, 4, "LoaderFlags"), (0xC4, 4, "NumberOfRvaAndSizes"),
]
FIELDS += [(0xC8 + 8 * i, 8, name) for i, name in enumerate(
    ["Export Table", "Import Table", "Resource Table", "Exception Table", "Certificate Table",
     "Base Relocation Table"])]
SECTION_FIELDS = [(0, 8, "Name"), (8, 4, "VirtualSize"), (12, 4, "VirtualAddress"), (16, 4, "SizeOfRawData"),
                  (20, 4, "PointerToRawData"), (24, 4, "PointerToRelocations"), (28, 4, "PointerToLinenumbers"),
                  (32, 2, "NumberOfRelocations"), (34, 2, "NumberOfLinenumbers"), (36, 4, "Characteristics")]
FIELDS += [(0xF8 + 40 * s + o, w, f"section {s + 1} {n}") for s in range(2) for o, w, n in SECTION_FIELDS]
DT_REL, DT_TEXTREL, DT_JMPREL, DT_RELR = 17, 22, 23, 36
DT_RELA, DT_RELASZ, DT_RELAENT = 7, 8, 9
SHF_ALLOC = 2


def flip(offset, bit):
    return lambda image: image[:offset] + bytes([image[offset] ^ (1 << bit)]) + image[offset + 1:]


def patch(offset, data):
    return lambda image: image[:offset] + data + image[offset + len(data):]


# Each machine's relative relocation type, by ELF machine: (e_machine, its name, its number).
RELATIVE_TYPES = {62: ("R_X86_64_RELATIVE", 8), 183: ("R_AARCH64_RELATIVE", 1027), 243: ("R_RISCV_RELATIVE", 3)}


def section_headers(elf):
    """{name: (offset, size, where its header lies)} of the ELF's sections."""
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)
    at = [shoff + i * shentsize for i in range(shnum)]
    headers = [struct.unpack_from("<IIQQQQ", elf, where) for where in at]
    names = headers[shstrndx][4]
    return {elf[names + name:elf.index(b"\0", names + name)].decode(): (offset, size, where)
            for (name, _, _, _, offset, size), where in zip(headers, at)}


def sections(elf):
    """{name: (offset, size)} of the ELF's sections."""
    return {name: (offset, size) for name, (offset, size, _) in section_headers(elf).items()}


def with_relocation_type(elf, number):
    """The ELF with every dynamic relocation entry of the given type, its symbol and addend kept."""
    offset, size = sections(elf)[".rela.dyn"]
    elf = bytearray(elf)
    for entry in range(offset, offset + size, 24):
        info, = struct.unpack_from("<Q", elf, entry + 8)
        struct.pack_into("<Q", elf, entry + 8, (info & ~0xFFFFFFFF) | number)
    return bytes(elf)


def symbol_value_at(elf, name):
    """The file offset of the symbol's value in the ELF's symbol table."""
    table, size = sections(elf)[".symtab"]
    strings, _ = sections(elf)[".strtab"]
    for entry in range(table, table + size, 24):
        at, = struct.unpack_from("<I", elf, entry)
        if elf[strings + at:elf.index(b"\0", strings + at)] == name.encode():
            return entry + 8
    raise SystemExit(f"imagecheck_test.py: no symbol {name}")


def unsectioned_byte(elf_path, size):
    """The first byte below the image end that no allocated section covers."""
    elf = open(elf_path, "rb").read()
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    covered = bytearray(size)
    for i in range(shnum):
        _, _, flags, addr, _, length = struct.unpack_from("<IIQQQQ", elf, shoff + i * shentsize)
        if flags & SHF_ALLOC:
            for a in range(addr, min(addr + length, size)):
                covered[a] = 1
    return next((a for a in range(0x148, size) if not covered[a]), None)


def main():
    imagecheck, image_path, elf, pointers, pointers_elf = sys.argv[1:6]
    image = open(image_path, "rb").read()
    pointer_image = open(pointers, "rb").read()
    dynamic = struct.unpack_from("<Q", image, len(image) - 8)[0]

    # (what the refusal names, corruption, image, ELF, extra arguments)
    cases = []
    for offset, width, name in FIELDS:
        for bit in sorted({0, 8 * width - 1}):  # the lowest and the highest bit of the field
            cases.append((name, flip(offset + bit // 8, bit % 8), image, elf, []))
    cases += [
        # Each section's expected characteristics, named with what they mean.
        ("(initialised, discardable, readable data)", flip(0xF8 + 36, 0), image, elf, []),
        ("(code, 16-byte aligned, read, write, execute)", flip(0xF8 + 40 + 36, 0), image, elf, []),
        # A seventh data directory, the optional header grown to hold it: named by its number.
        ("data directory 6 is", lambda image: patch(0xC4, struct.pack("<I", 7))(patch(0x54, struct.pack("<H", 0xA8))(image)),
         image, elf, []),
        ("differs from section .text", patch(0x150, b"\xff"), image, elf, []),
        ("dynamic array's offset", patch(len(image) - 8, struct.pack("<Q", dynamic + 16)), image, elf, []),
        ("SizeOfImage", lambda image: image + bytes(0x20), image, elf, []),  # trailing bytes
        ("more than --max-size", lambda image: image, image, elf, ["--max-size", str(len(image) - 1)]),
    ]
    # Each tag that self-relocation does not handle, and the relocation tags
    # themselves in the shipped image, in place of the array's first entry.
    for tag in (DT_REL, DT_RELR, DT_JMPREL, DT_TEXTREL):
        cases.append((f"holds tag {tag}", patch(dynamic, struct.pack("<q", tag)), image, elf, []))
    # GNU ld for RISC-V names an empty table (DT_RELASZ 0), which passes, whatever the other
    # two tags say; a size there does not.
    entry = dynamic
    while struct.unpack_from("<q", image, entry)[0] not in (0, DT_RELASZ):
        entry += 16
    if struct.unpack_from("<q", image, entry)[0] == DT_RELASZ:
        cases.append(("relocation tag", patch(entry + 8, struct.pack("<q", 24)), image, elf, []))
    else:
        for tag in (DT_RELA, DT_RELASZ, DT_RELAENT):
            cases.append((f"relocation tag {tag}", patch(dynamic, struct.pack("<q", tag)), image, elf, []))
    # Alignment padding between sections must stay zero.
    # (The x86-64 pointer image, whose code needs no alignment, has none: --no-padding.)
    gap = unsectioned_byte(pointers_elf, len(pointer_image))
    if gap is None and "--no-padding" not in sys.argv[6:]:
        print("the pointer test image has no padding between sections to corrupt")
        return 1
    if gap is not None:
        cases.append(("belongs to no section", patch(gap, b"\x01"), pointer_image, pointers_elf,
                      ["--allow-relocations"]))

    failures = 0
    with tempfile.TemporaryDirectory() as work:
        # Another machine's relative relocations in the pointer image: each is refused, naming the
        # machine's own type.
        linked = open(pointers_elf, "rb").read()
        machine, = struct.unpack_from("<H", linked, 0x12)
        own, _ = RELATIVE_TYPES[machine]
        for other, (name, number) in RELATIVE_TYPES.items():
            if other != machine:
                foreign = os.path.join(work, f"{name}.elf")
                with open(foreign, "wb") as out:
                    out.write(with_relocation_type(linked, number))
                cases.append((f"is not {own}", lambda image: image, pointer_image, foreign, ["--allow-relocations"]))
        # The ELF's own words on the body's order: code, then constants, each ending where the next begins.
        linked = open(elf, "rb").read()
        entry, code_end = (struct.unpack_from("<Q", linked, symbol_value_at(linked, name))[0]
                           for name in ("ImageEntry", "__CodeEnd"))
        for changed, value in [("__CodeEnd", entry), ("__ConstantsEnd", code_end - 1)]:  # no code; constants inside it
            disordered = os.path.join(work, f"{changed}.elf")
            with open(disordered, "wb") as out:
                out.write(patch(symbol_value_at(linked, changed), struct.pack("<Q", value))(linked))
            cases.append(("the body is out of order", lambda image: image, image, disordered, []))
        # ELF files of no known kind: the magic broken, another machine, section headers of another size.
        for what, offset, data in [("magic", 3, b"X"), ("machine", 0x12, struct.pack("<H", 3)),
                                   ("section header size", 0x3A, struct.pack("<H", 0x41))]:
            not_ours = os.path.join(work, f"{what}.elf")
            with open(not_ours, "wb") as out:
                out.write(patch(offset, data)(linked))
            cases.append(("is not an AArch64, x86-64 or RISC-V 64 ELF64 file", lambda image: image, image, not_ours,
                          []))
        # GNU ld's reserved GOT stays out of the image only at the size it reserves.
        headers = section_headers(linked)
        if ".unwanted.got" in headers:  # (GNU ld's images)
            reserved = struct.unpack_from("<Q", linked, symbol_value_at(linked, "__LinkerReservedGot"))[0]
            grown = os.path.join(work, "grown-got.elf")
            with open(grown, "wb") as out:
                out.write(patch(headers[".unwanted.got"][2] + 32, struct.pack("<Q", reserved + 8))(linked))
            cases.append(("section .unwanted.got lies past the image end", lambda image: image, image, grown, []))
        # Alignments of 0, which divide nothing.
        for offset, name in [(0x78, "SectionAlignment"), (0x7C, "FileAlignment")]:
            cases.append((f"{name} is 0x0, expected", patch(offset, bytes(4)), image, elf, []))
        # A body without constants, or without padding before the dynamic array, is in order.
        in_order = []
        for name, value in [("no-constants", code_end), ("no-padding", dynamic)]:
            path = os.path.join(work, f"{name}.elf")
            with open(path, "wb") as out:
                out.write(patch(symbol_value_at(linked, "__ConstantsEnd"), struct.pack("<Q", value))(linked))
            in_order.append((image, path, [], True))

        def check(data, elf_path, extra):
            broken = os.path.join(work, "broken.efi")
            with open(broken, "wb") as out:
                out.write(data)
            return subprocess.run([imagecheck, broken, elf_path] + extra, capture_output=True, text=True)

        for expected, corrupt, base, elf_path, extra in cases:
            result = check(corrupt(base), elf_path, extra)
            if result.returncode == 0 or expected not in result.stderr:
                print(f"corruption of {expected!r} not reported as such:\n{result.stderr or result.stdout}")
                failures += 1
        # The good images pass, the shipped one at exactly its size limit; relocation
        # entries pass only when they are allowed.
        for data, elf_path, extra, should_pass in (
                (image, elf, ["--max-size", str(len(image))], True),
                (pointer_image, pointers_elf, [], False),
                (pointer_image, pointers_elf, ["--allow-relocations"], True), *in_order):
            result = check(data, elf_path, extra)
            if (result.returncode == 0) != should_pass or (not should_pass and "relocation" not in result.stderr):
                print(f"good image with {extra or 'no options'}: unexpected result\n{result.stderr}")
                failures += 1
        # A wrong command line is exit 2, naming the argument.
        for extra, words in [(["--max-size"], "unknown argument --max-size"),
                             (["--maximum", "1600"], "unknown argument --maximum")]:
            result = check(image, elf, extra)
            if result.returncode != 2 or words not in result.stderr:
                print(f"{extra}: exit {result.returncode}, expected 2 naming {words!r}:\n{result.stderr}")
                failures += 1
    print(f"imagecheck: {len(cases) + 5 + len(in_order)} cases, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
