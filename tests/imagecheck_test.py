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

# The PE32+ header (PE32 for the 32-bit machines) as the format lays it out
# behind a 64-byte DOS header: (offset, width, the name a refusal must use).
DOS_AND_FILE_HEADER = [
    (0x00, 2, "e_magic"), (0x02, 1, "DOS header byte 0x2 "), (0x20, 1, "DOS header byte 0x20 "),
    (0x3B, 1, "DOS header byte 0x3b "), (0x3C, 4, "e_lfanew"), (0x40, 4, "PE signature"),
    (0x44, 2, "Machine"), (0x46, 2, "NumberOfSections"), (0x48, 4, "TimeDateStamp"),
    (0x4C, 4, "PointerToSymbolTable"), (0x50, 4, "NumberOfSymbols"), (0x54, 2, "SizeOfOptionalHeader"),
    (0x56, 2, "Characteristics"),
]
# (name, width in PE32+, width in PE32; 0 where the field is not there), in order from 0x58.
OPTIONAL_HEADER = [
    ("Magic", 2, 2), ("MajorLinkerVersion", 1, 1), ("MinorLinkerVersion", 1, 1), ("SizeOfCode", 4, 4),
    ("SizeOfInitializedData", 4, 4), ("SizeOfUninitializedData", 4, 4), ("AddressOfEntryPoint", 4, 4),
    ("BaseOfCode", 4, 4), ("BaseOfData", 0, 4), ("ImageBase", 8, 4), ("SectionAlignment", 4, 4),
    ("FileAlignment", 4, 4), ("MajorOperatingSystemVersion", 2, 2), ("MinorOperatingSystemVersion", 2, 2),
    ("MajorImageVersion", 2, 2), ("MinorImageVersion", 2, 2), ("MajorSubsystemVersion", 2, 2),
    ("MinorSubsystemVersion", 2, 2), ("Win32VersionValue", 4, 4), ("SizeOfImage", 4, 4), ("SizeOfHeaders", 4, 4),
    ("CheckSum", 4, 4), ("Subsystem", 2, 2), ("DllCharacteristics", 2, 2), ("SizeOfStackReserve", 8, 4),
    ("SizeOfStackCommit", 8, 4), ("SizeOfHeapReserve", 8, 4), ("SizeOfHeapCommit", 8, 4), ("LoaderFlags", 4, 4),
    ("NumberOfRvaAndSizes", 4, 4),
]
SECTION_FIELDS = [(0, 8, "Name"), (8, 4, "VirtualSize"), (12, 4, "VirtualAddress"), (16, 4, "SizeOfRawData"),
                  (20, 4, "PointerToRawData"), (24, 4, "PointerToRelocations"), (28, 4, "PointerToLinenumbers"),
                  (32, 2, "NumberOfRelocations"), (34, 2, "NumberOfLinenumbers"), (36, 4, "Characteristics")]


def header_fields(pe32):
    """Every header field of PE32+ or PE32, with its offset: the optional header's follow from the widths."""
    fields = list(DOS_AND_FILE_HEADER)
    offset = 0x58
    for name, width64, width32 in OPTIONAL_HEADER:
        width = width32 if pe32 else width64
        if width:
            fields.append((offset, width, name))
            offset += width
    fields += [(offset + 8 * i, 8, name) for i, name in enumerate(
        ["Export Table", "Import Table", "Resource Table", "Exception Table", "Certificate Table",
         "Base Relocation Table"])]
    table = offset + 8 * 6
    fields += [(table + 40 * s + o, w, f"section {s + 1} {n}") for s in range(2) for o, w, n in SECTION_FIELDS]
    return fields, table + 80  # and where the headers end


# Each machine's PE machine, by ELF machine: an image must name its own, whichever other one it names.
PE_MACHINES = {62: (0x8664, "IMAGE_FILE_MACHINE_AMD64"), 183: (0xAA64, "IMAGE_FILE_MACHINE_ARM64"),
               243: (0x5064, "IMAGE_FILE_MACHINE_RISCV64"), 3: (0x14C, "IMAGE_FILE_MACHINE_I386"),
               40: (0x1C2, "IMAGE_FILE_MACHINE_ARMTHUMB_MIXED")}
DT_REL, DT_RELSZ, DT_RELENT, DT_TEXTREL, DT_JMPREL, DT_RELR = 17, 18, 19, 22, 23, 36
DT_RELA, DT_RELASZ, DT_RELAENT = 7, 8, 9
SHF_ALLOC = 2


def flip(offset, bit):
    return lambda image: image[:offset] + bytes([image[offset] ^ (1 << bit)]) + image[offset + 1:]


def patch(offset, data):
    return lambda image: image[:offset] + data + image[offset + len(data):]


# Each machine's relative relocation type, by ELF class and machine: {e_machine: (its name, its number)}.
# Another class's numbers are not compared: i386's type is x86-64's number.
RELATIVE_TYPES = {
    64: {62: ("R_X86_64_RELATIVE", 8), 183: ("R_AARCH64_RELATIVE", 1027), 243: ("R_RISCV_RELATIVE", 3)},
    32: {3: ("R_386_RELATIVE", 8), 40: ("R_ARM_RELATIVE", 23)},
}


def elf_class(elf):
    return 32 if elf[4] == 1 else 64


def word(elf):
    """The struct format of an address-sized ELF field: 8 bytes in ELF64, 4 in ELF32."""
    return "<I" if elf_class(elf) == 32 else "<Q"


def section_headers(elf, with_names=False):
    """{name: (flags, addr, offset, size, where its header lies)} of the ELF's sections, ELF64 or ELF32
    (with_names: and where the header of the section names' table lies)."""
    if elf_class(elf) == 32:
        shoff, = struct.unpack_from("<I", elf, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x2E)
        layout = "<IIIIII"
    else:
        shoff, = struct.unpack_from("<Q", elf, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)
        layout = "<IIQQQQ"
    at = [shoff + i * shentsize for i in range(shnum)]
    headers = [struct.unpack_from(layout, elf, where) for where in at]
    names = headers[shstrndx][4]
    found = {elf[names + name:elf.index(b"\0", names + name)].decode(): (flags, addr, offset, size, where)
             for (name, _, flags, addr, offset, size), where in zip(headers, at)}
    return (found, at[shstrndx]) if with_names else found


def sections(elf):
    """{name: (offset, size)} of the ELF's sections."""
    return {name: (offset, size) for name, (_, _, offset, size, _) in section_headers(elf).items()}


def section_size_at(elf, name):
    """The file offset of the section's sh_size in its header."""
    return section_headers(elf)[name][4] + (20 if elf_class(elf) == 32 else 32)


def with_relocation_type(elf, number, last_only=False):
    """The ELF with every dynamic relocation entry (or only the last) of the given type, its symbol and
    addend kept."""
    if elf_class(elf) == 32:
        table, entry_size, info_at, info_format, type_mask = ".rel.dyn", 8, 4, "<I", 0xFF
    else:
        table, entry_size, info_at, info_format, type_mask = ".rela.dyn", 24, 8, "<Q", 0xFFFFFFFF
    offset, size = sections(elf)[table]
    elf = bytearray(elf)
    for entry in range(offset + size - entry_size if last_only else offset, offset + size, entry_size):
        info, = struct.unpack_from(info_format, elf, entry + info_at)
        struct.pack_into(info_format, elf, entry + info_at, (info & ~type_mask) | number)
    return bytes(elf)


def symbol_value_at(elf, name, field="value"):
    """The file offset of the symbol's value (or its section index, st_shndx) in the ELF's symbol table
    (ELF64 or ELF32 symbols)."""
    table, size = sections(elf)[".symtab"]
    strings, _ = sections(elf)[".strtab"]
    entry_size, value_at, section_at = (16, 4, 14) if elf_class(elf) == 32 else (24, 8, 6)
    for entry in range(table, table + size, entry_size):
        at, = struct.unpack_from("<I", elf, entry)
        if elf[strings + at:elf.index(b"\0", strings + at)] == name.encode():
            return entry + (value_at if field == "value" else section_at)
    raise SystemExit(f"imagecheck_test.py: no symbol {name}")


def renamed(elf, old, new):
    """The ELF with its section OLD named NEW: the section names' table copied to the file's end with the
    new name behind it, as a longer name does not fit in place."""
    headers, names = section_headers(elf, with_names=True)
    _, _, offset, size, _ = next(header for header in headers.values() if header[4] == names)
    table = elf[offset:offset + size] + new.encode() + b"\0"
    offset_at, size_at, field = (16, 20, "<I") if elf_class(elf) == 32 else (24, 32, "<Q")
    elf = bytearray(elf + table)
    struct.pack_into(field, elf, names + offset_at, len(elf) - len(table))
    struct.pack_into(field, elf, names + size_at, len(table))
    struct.pack_into("<I", elf, headers[old][4], size)  # sh_name: where the new name begins
    return bytes(elf)


def unsectioned_byte(elf_path, size, headers_end):
    """The first byte behind the headers and below the image end that no allocated section covers."""
    elf = open(elf_path, "rb").read()
    covered = bytearray(size)
    for flags, addr, _, length, _ in section_headers(elf).values():
        if flags & SHF_ALLOC:
            for a in range(addr, min(addr + length, size)):
                covered[a] = 1
    return next((a for a in range(headers_end, size) if not covered[a]), None)


def main():
    imagecheck, image_path, elf, pointers, pointers_elf = sys.argv[1:6]
    image = open(image_path, "rb").read()
    pointer_image = open(pointers, "rb").read()
    dynamic = struct.unpack_from("<Q", image, len(image) - 8)[0]
    # The 32-bit machines: PE32, ELF32 dynamic entries (a 4-byte tag and value) and REL.
    linked = open(elf, "rb").read()
    bits = elf_class(linked)
    fields, headers_end = header_fields(bits == 32)
    field_at = {name: offset for offset, _, name in fields}
    section_table = headers_end - 80
    tag_format, entry_size = ("<i", 8) if bits == 32 else ("<q", 16)
    own_tags = (DT_REL, DT_RELSZ, DT_RELENT) if bits == 32 else (DT_RELA, DT_RELASZ, DT_RELAENT)
    foreign_tags = (DT_RELA, DT_RELASZ, DT_RELAENT) if bits == 32 else (DT_REL, DT_RELSZ, DT_RELENT)
    seven_directories = (0x60 if bits == 32 else 0x70) + 8 * 7

    # (what the refusal names, corruption, image, ELF, extra arguments)
    cases = []
    # Every other machine's PE machine, named as the wrong value it is beside the machine's own.
    machine, = struct.unpack_from("<H", linked, 0x12)
    own_value, own_name = PE_MACHINES[machine]
    for other, (value, _) in PE_MACHINES.items():
        if other != machine:
            cases.append((f"Machine is {value:#x}, expected {own_value:#x} ({own_name})",
                          patch(field_at["Machine"], struct.pack("<H", value)), image, elf, []))
    for offset, width, name in fields:
        for bit in sorted({0, 8 * width - 1}):  # the lowest and the highest bit of the field
            cases.append((name, flip(offset + bit // 8, bit % 8), image, elf, []))
    cases += [
        # Each section's expected characteristics, named with what they mean.
        ("(initialised, discardable, readable data)", flip(section_table + 36, 0), image, elf, []),
        ("(code, 16-byte aligned, read, write, execute)", flip(section_table + 40 + 36, 0), image, elf, []),
        # The other format's magic: PE32 in a 64-bit machine's image, PE32+ in a 32-bit one's.
        ("Magic is", patch(field_at["Magic"], struct.pack("<H", 0x20B if bits == 32 else 0x10B)), image, elf, []),
        # An image whose size is no multiple of SectionAlignment, though its header says that size.
        ("is not a multiple of SectionAlignment",
         lambda image: patch(field_at["SizeOfImage"], struct.pack("<I", len(image) + 8))(image + bytes(8)),
         image, elf, []),
        # A seventh data directory, the optional header grown to hold it: named by its number.
        ("data directory 6 is",
         lambda image: patch(field_at["NumberOfRvaAndSizes"], struct.pack("<I", 7))(
             patch(field_at["SizeOfOptionalHeader"], struct.pack("<H", seven_directories))(image)),
         image, elf, []),
        ("differs from section .text", patch(0x150, b"\xff"), image, elf, []),
        ("dynamic array's offset", patch(len(image) - 8, struct.pack("<Q", dynamic + 16)), image, elf, []),
        ("dynamic array's offset", flip(len(image) - 1, 7), image, elf, []),  # all eight bytes of it
        # The word before the last, at its lowest and its highest byte.
        *[("the word before the last is not zero", patch(len(image) - 16 + byte, b"\x01"), image, elf, [])
          for byte in (0, 7)],
        ("SizeOfImage", lambda image: image + bytes(0x20), image, elf, []),  # trailing bytes
        ("more than --max-size", lambda image: image, image, elf, ["--max-size", str(len(image) - 1)]),
    ]
    # Each tag that self-relocation does not handle, and the relocation tags
    # themselves in the shipped image, in place of the array's first entry.
    for tag in (*foreign_tags, DT_RELR, DT_JMPREL, DT_TEXTREL):
        cases.append((f"holds tag {tag}", patch(dynamic, struct.pack(tag_format, tag)), image, elf, []))
    # GNU ld for RISC-V names an empty table (DT_RELASZ 0), which passes, whatever the other
    # two tags say; a size there does not.
    entry = dynamic
    while struct.unpack_from(tag_format, image, entry)[0] not in (0, own_tags[1]):
        entry += entry_size
    if struct.unpack_from(tag_format, image, entry)[0] == own_tags[1]:
        cases.append(("relocation tag", patch(entry + entry_size // 2, struct.pack(tag_format, 24)), image, elf, []))
    else:
        for tag in own_tags:
            cases.append((f"relocation tag {tag}", patch(dynamic, struct.pack(tag_format, tag)), image, elf, []))
    # Every DT_NULL made another tag: the array then runs into the closing words.
    def without_null(data):
        data = bytearray(data)
        for at in range(dynamic, len(data) - 16 - entry_size + 1, entry_size):
            if struct.unpack_from(tag_format, data, at)[0] == 0:
                struct.pack_into(tag_format, data, at, 21)
        return bytes(data)
    cases.append(("has no DT_NULL inside the image", without_null, image, elf, []))
    # Alignment padding between sections must stay zero.
    # (The x86-64 pointer image, whose code needs no alignment, has none: --no-padding.)
    gap = unsectioned_byte(pointers_elf, len(pointer_image), headers_end)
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
        linked_pointers = open(pointers_elf, "rb").read()
        own, _ = RELATIVE_TYPES[bits][machine]
        for other, (name, number) in RELATIVE_TYPES[bits].items():
            if other != machine:
                foreign = os.path.join(work, f"{name}.elf")
                with open(foreign, "wb") as out:
                    out.write(with_relocation_type(linked_pointers, number))
                cases.append((f"is not {own}", lambda image: image, pointer_image, foreign, ["--allow-relocations"]))
        # The table is judged to its last entry.
        last = os.path.join(work, "last-entry.elf")
        with open(last, "wb") as out:
            out.write(with_relocation_type(linked_pointers, 0, last_only=True))
        cases.append((f"relocation entry of type 0 is not {own}", lambda image: image, pointer_image, last,
                      ["--allow-relocations"]))
        # The ELF's own words on the body's order: code, then constants, each ending where the next begins.
        entry, code_end = (struct.unpack_from(word(linked), linked, symbol_value_at(linked, name))[0]
                           for name in ("ImageEntry", "__CodeEnd"))
        for changed, value in [("__CodeEnd", entry), ("__ConstantsEnd", code_end - 1)]:  # no code; constants inside it
            disordered = os.path.join(work, f"{changed}.elf")
            with open(disordered, "wb") as out:
                out.write(patch(symbol_value_at(linked, changed), struct.pack(word(linked), value))(linked))
            cases.append(("the body is out of order", lambda image: image, image, disordered, []))
        # The ELF's symbols that the image's own words must agree with: ImageEntry behind the headers, the
        # image's end at the file's end (short of it or past it); and no symbol may be undefined (a weak one
        # the linker let through).
        for expected, name, field, value in [
                ("ImageEntry is at", "ImageEntry", "value", entry + 4),
                ("but the image ends at", "__ImageEnd", "value", len(image) - 0x20),
                ("but the image ends at", "__ImageEnd", "value", len(image) + 0x20),
                ("undefined symbol '__CodeEnd'", "__CodeEnd", "section", 0)]:
            changed = os.path.join(work, f"{name}-{field}-{value}.elf")
            with open(changed, "wb") as out:
                out.write(patch(symbol_value_at(linked, name, field),
                                struct.pack("<H" if field == "section" else word(linked), value))(linked))
            cases.append((expected, lambda image: image, image, changed, []))
        # A dynamic array off its 8-byte alignment, which the last word names.
        misaligned = os.path.join(work, "misaligned.elf")
        with open(misaligned, "wb") as out:
            address_at = section_headers(linked)[".dynamic"][4] + (12 if bits == 32 else 16)
            out.write(patch(address_at, struct.pack(word(linked), dynamic + 4))(linked))
        cases.append(("the dynamic array is not 8-byte aligned", patch(len(image) - 8, struct.pack("<Q", dynamic + 4)),
                      image, misaligned, []))
        # An image cut short, which cannot hold even its headers and entry.
        cases.append(("too short to be the image", lambda image: image[:0x100], image, elf, []))
        # REL entries in an image whose self-relocation reads RELA, and RELA ones where it reads REL (the
        # table renamed).
        own_table, other_table = (".rel.dyn", ".rela.dyn") if bits == 32 else (".rela.dyn", ".rel.dyn")
        other = os.path.join(work, "other-format.elf")
        with open(other, "wb") as out:
            out.write(renamed(linked_pointers, own_table, other_table))
        cases.append((f"holds {'RELA' if bits == 32 else 'REL'} relocation entries", lambda image: image,
                      pointer_image, other, ["--allow-relocations"]))
        # ELF files of no known kind: the magic broken, each machine of the other class (IA32's in an
        # ELF64 file, x86-64's in an ELF32 one), section headers of another size.
        other_class = [number for number in RELATIVE_TYPES[96 - bits]]
        for what, offset, data in [("magic", 3, b"X"), ("section header size", 0x2E if bits == 32 else 0x3A,
                                                        struct.pack("<H", 0x41)),
                                   *[(f"machine {number}", 0x12, struct.pack("<H", number)) for number in other_class]]:
            not_ours = os.path.join(work, f"{what}.elf")
            with open(not_ours, "wb") as out:
                out.write(patch(offset, data)(linked))
            cases.append(("is not an AArch64, x86-64 or RISC-V 64 ELF64 file", lambda image: image, image, not_ours,
                          []))
        # An ELF file cut short inside its own header, and inside its section header table (the last).
        for length in (0x30, len(linked) - 8):
            cut = os.path.join(work, f"cut-{length}.elf")
            with open(cut, "wb") as out:
                out.write(linked[:length])
            cases.append(("is not an AArch64, x86-64 or RISC-V 64 ELF64 file", lambda image: image, image, cut, []))
        # GNU ld's reserved GOT stays out of the image only at the size it reserves.
        headers = section_headers(linked)
        if ".unwanted.got" in headers:  # (GNU ld's images)
            reserved = struct.unpack_from(word(linked), linked, symbol_value_at(linked, "__LinkerReservedGot"))[0]
            grown = os.path.join(work, "grown-got.elf")
            with open(grown, "wb") as out:
                out.write(patch(section_size_at(linked, ".unwanted.got"), struct.pack(word(linked), reserved + 8))(linked))
            cases.append(("section .unwanted.got lies past the image end", lambda image: image, image, grown, []))
        # Alignments of 0, which divide nothing.
        for name in ("SectionAlignment", "FileAlignment"):
            cases.append((f"{name} is 0x0, expected", patch(field_at[name], bytes(4)), image, elf, []))
        # Headers that end off FileAlignment are named so, beside the section table they miss.
        headers_size = struct.unpack_from("<I", image, field_at["SizeOfHeaders"])[0]
        cases.append(("is not a multiple of FileAlignment", patch(field_at["SizeOfHeaders"],
                                                                  struct.pack("<I", headers_size + 4)), image, elf, []))
        # A body without constants, or without padding before the dynamic array, is in order.
        in_order = []
        for name, value in [("no-constants", code_end), ("no-padding", dynamic)]:
            path = os.path.join(work, f"{name}.elf")
            with open(path, "wb") as out:
                out.write(patch(symbol_value_at(linked, "__ConstantsEnd"), struct.pack(word(linked), value))(linked))
            in_order.append((image, path, [], True))
        # Bytes behind the last section header are no section: here, one that would lie past the image end.
        if bits == 32:
            shoff, = struct.unpack_from("<I", linked, 0x20)
            shentsize, shnum = struct.unpack_from("<HH", linked, 0x2E)
        else:
            shoff, = struct.unpack_from("<Q", linked, 0x28)
            shentsize, shnum = struct.unpack_from("<HH", linked, 0x3A)
        if shoff + shnum * shentsize == len(linked):  # the table ends the file, as both linkers lay it out
            allocated = next(where for flags, _, _, _, where in section_headers(linked).values() if flags & SHF_ALLOC)
            stray = bytearray(linked[allocated:allocated + shentsize])
            address_at, address_format = (12, "<I") if bits == 32 else (16, "<Q")
            struct.pack_into(address_format, stray, address_at, 1 << 20)
            path = os.path.join(work, "stray-header.elf")
            with open(path, "wb") as out:
                out.write(linked + bytes(stray))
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
        # A wrong command line is exit 2, naming the argument; so is a file it cannot read.
        for extra, words in [(["--max-size"], "unknown argument --max-size"),
                             (["--maximum", "1600"], "unknown argument --maximum"),
                             *[(["--max-size", limit], f"--max-size takes a number of bytes, not '{limit}'")
                               for limit in ("none", "-1", "0", "1600 bytes")]]:
            result = check(image, elf, extra)
            if result.returncode != 2 or words not in result.stderr:
                print(f"{extra}: exit {result.returncode}, expected 2 naming {words!r}:\n{result.stderr}")
                failures += 1
        missing = os.path.join(work, "missing.elf")
        for arguments, words in [([image_path], "usage: imagecheck"), ([image_path, missing], f"cannot read {missing}")]:
            result = subprocess.run([imagecheck, *arguments], capture_output=True, text=True)
            if result.returncode != 2 or words not in result.stderr:
                print(f"imagecheck {' '.join(arguments)}: exit {result.returncode}, expected 2 naming {words!r}:\n"
                      f"{result.stderr}")
                failures += 1
    print(f"imagecheck: {len(cases) + 7 + len(in_order)} cases, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
