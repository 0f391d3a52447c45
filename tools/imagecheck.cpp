// Post-link check of the EFI image: reads the flat file and the ELF it was
// made from and fails on any header value, layout rule, dynamic relocation or
// undefined symbol that is wrong. On success prints the size breakdown.
//
//   imagecheck IMAGE.efi IMAGE.elf [--allow-relocations] [--max-size BYTES]
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t EntryOffset = 0x148;  // 64 + 4 + 20 + 160 + 80 bytes of headers
constexpr uint32_t SectionAlignment = 0x20;
constexpr uint32_t FileAlignment = 0x8;

std::vector<std::string> Errors;
void Fail(const std::string& Message) { Errors.push_back(Message); }

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

std::vector<uint8_t> ReadFile(const char* Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    std::fprintf(stderr, "imagecheck: cannot read %s\n", Path);
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

uint64_t Read(const std::vector<uint8_t>& Bytes, uint64_t Offset, unsigned Width) {
  uint64_t Value = 0;
  if (Offset + Width > Bytes.size()) return ~0ull;
  std::memcpy(&Value, Bytes.data() + Offset, Width);  // little-endian host and image
  return Value;
}

uint64_t Name8(const char* Text) {
  uint64_t Value = 0;
  std::memcpy(&Value, Text, std::strlen(Text));
  return Value;
}

struct Field {
  uint32_t Offset;
  unsigned Width;
  uint64_t Expected;
  const char* Name;
};

void CheckHeader(const std::vector<uint8_t>& Image) {
  const uint64_t End = Image.size();
  const uint64_t Body = End - EntryOffset;
  const Field Fields[] = {
      {0x00, 2, 0x5A4D, "e_magic"}, {0x3C, 4, 0x40, "e_lfanew"}, {0x40, 4, 0x4550, "PE signature"},
      {0x44, 2, 0xAA64, "Machine"}, {0x46, 2, 2, "NumberOfSections"}, {0x48, 4, 0, "TimeDateStamp"},
      {0x4C, 4, 0, "PointerToSymbolTable"}, {0x50, 4, 1, "NumberOfSymbols"}, {0x54, 2, 0xA0, "SizeOfOptionalHeader"},
      {0x56, 2, 0x0206, "Characteristics"}, {0x58, 2, 0x020B, "Magic"}, {0x5A, 1, 0x02, "MajorLinkerVersion"},
      {0x5B, 1, 0x14, "MinorLinkerVersion"}, {0x5C, 4, Body, "SizeOfCode"}, {0x60, 4, 0, "SizeOfInitializedData"},
      {0x64, 4, 0, "SizeOfUninitializedData"}, {0x68, 4, EntryOffset, "AddressOfEntryPoint"},
      {0x6C, 4, EntryOffset, "BaseOfCode"}, {0x70, 8, 0, "ImageBase"}, {0x78, 4, SectionAlignment, "SectionAlignment"},
      {0x7C, 4, FileAlignment, "FileAlignment"}, {0x80, 2, 0, "MajorOperatingSystemVersion"},
      {0x82, 2, 0, "MinorOperatingSystemVersion"}, {0x84, 2, 0, "MajorImageVersion"}, {0x86, 2, 0, "MinorImageVersion"},
      {0x88, 2, 0, "MajorSubsystemVersion"}, {0x8A, 2, 0, "MinorSubsystemVersion"}, {0x8C, 4, 0, "Win32VersionValue"},
      {0x90, 4, End, "SizeOfImage"}, {0x94, 4, EntryOffset, "SizeOfHeaders"}, {0x98, 4, 0, "CheckSum"},
      {0x9C, 2, 10, "Subsystem"}, {0x9E, 2, 0, "DllCharacteristics"}, {0xA0, 8, 0, "SizeOfStackReserve"},
      {0xA8, 8, 0, "SizeOfStackCommit"}, {0xB0, 8, 0, "SizeOfHeapReserve"}, {0xB8, 8, 0, "SizeOfHeapCommit"},
      {0xC0, 4, 0, "LoaderFlags"}, {0xC4, 4, 6, "NumberOfRvaAndSizes"}, {0xC8, 8, 0, "Export Table"},
      {0xD0, 8, 0, "Import Table"}, {0xD8, 8, 0, "Resource Table"}, {0xE0, 8, 0, "Exception Table"},
      {0xE8, 8, 0, "Certificate Table"}, {0xF0, 8, 0, "Base Relocation Table"},
      {0xF8, 8, Name8(".reloc"), "section 1 Name"}, {0x100, 4, 0, "section 1 VirtualSize"},
      {0x104, 4, 0, "section 1 VirtualAddress"}, {0x108, 4, 0, "section 1 SizeOfRawData"},
      {0x10C, 4, 0, "section 1 PointerToRawData"}, {0x110, 4, 0, "section 1 PointerToRelocations"},
      {0x114, 4, 0, "section 1 PointerToLinenumbers"}, {0x118, 2, 0, "section 1 NumberOfRelocations"},
      {0x11A, 2, 0, "section 1 NumberOfLinenumbers"}, {0x11C, 4, 0x42100040, "section 1 Characteristics"},
      {0x120, 8, Name8(".text"), "section 2 Name"}, {0x128, 4, Body, "section 2 VirtualSize"},
      {0x12C, 4, EntryOffset, "section 2 VirtualAddress"}, {0x130, 4, Body, "section 2 SizeOfRawData"},
      {0x134, 4, EntryOffset, "section 2 PointerToRawData"}, {0x138, 4, 0, "section 2 PointerToRelocations"},
      {0x13C, 4, 0, "section 2 PointerToLinenumbers"}, {0x140, 2, 0, "section 2 NumberOfRelocations"},
      {0x142, 2, 0, "section 2 NumberOfLinenumbers"}, {0x144, 4, 0xE0500020, "section 2 Characteristics"},
  };
  for (const Field& F : Fields) {
    const uint64_t Value = Read(Image, F.Offset, F.Width);
    if (Value != F.Expected) {
      Fail(std::string(F.Name) + " at " + Hex(F.Offset) + " is " + Hex(Value) + ", expected " + Hex(F.Expected));
    }
  }
  for (uint32_t Offset = 0x02; Offset < 0x3C; ++Offset) {
    if (Image[Offset] != 0) Fail("DOS header byte " + Hex(Offset) + " is not zero");
  }
  if (End % SectionAlignment != 0) Fail("image end " + Hex(End) + " is not a multiple of SectionAlignment");
  if (EntryOffset % FileAlignment != 0 || Body % FileAlignment != 0) {
    Fail("section position or size is not a multiple of FileAlignment");
  }
}

struct Elf {
  std::vector<uint8_t> Bytes;
  std::vector<Elf64_Shdr> Sections;
  std::map<std::string, const Elf64_Shdr*> ByName;
  std::map<std::string, uint64_t> Symbols;

  std::string SectionName(const Elf64_Shdr& Section, const Elf64_Shdr& Names) const {
    return reinterpret_cast<const char*>(Bytes.data() + Names.sh_offset + Section.sh_name);
  }
};

bool LoadElf(Elf& File) {
  if (File.Bytes.size() < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr Header;
  std::memcpy(&Header, File.Bytes.data(), sizeof Header);
  if (std::memcmp(Header.e_ident, ELFMAG, SELFMAG) != 0 || Header.e_ident[EI_CLASS] != ELFCLASS64 ||
      Header.e_machine != EM_AARCH64 || Header.e_shentsize != sizeof(Elf64_Shdr) ||
      Header.e_shoff + Header.e_shnum * sizeof(Elf64_Shdr) > File.Bytes.size()) {
    return false;
  }
  File.Sections.resize(Header.e_shnum);
  std::memcpy(File.Sections.data(), File.Bytes.data() + Header.e_shoff, Header.e_shnum * sizeof(Elf64_Shdr));
  const Elf64_Shdr& Names = File.Sections.at(Header.e_shstrndx);
  for (const Elf64_Shdr& Section : File.Sections) File.ByName[File.SectionName(Section, Names)] = &Section;
  for (const Elf64_Shdr& Section : File.Sections) {
    if (Section.sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr& Strings = File.Sections.at(Section.sh_link);
    for (uint64_t I = 1; I < Section.sh_size / sizeof(Elf64_Sym); ++I) {
      Elf64_Sym Symbol;
      std::memcpy(&Symbol, File.Bytes.data() + Section.sh_offset + I * sizeof Symbol, sizeof Symbol);
      const std::string Name = reinterpret_cast<const char*>(File.Bytes.data() + Strings.sh_offset + Symbol.st_name);
      if (Symbol.st_shndx == SHN_UNDEF) Fail("undefined symbol '" + Name + "'");
      if (!Name.empty()) File.Symbols[Name] = Symbol.st_value;
    }
  }
  return true;
}

// The flat file must be the ELF's image bytes exactly: every allocated section
// at the offset equal to its address, zeros in between, nothing else.
void CheckLayout(const std::vector<uint8_t>& Image, const Elf& File) {
  std::vector<bool> Covered(Image.size(), false);
  for (const auto& [Name, Section] : File.ByName) {
    if (!(Section->sh_flags & SHF_ALLOC) || Section->sh_size == 0) continue;
    const uint64_t Start = Section->sh_addr, End = Start + Section->sh_size;
    if (Start >= Image.size()) {
      // The linker's tables for the dynamic array, and the GOT that GNU ld
      // reserves whether or not code uses it, stay in the ELF file.
      const auto Reserved = File.Symbols.find("__LinkerReservedGot");
      const uint64_t ReservedGot = Reserved == File.Symbols.end() ? 0 : Reserved->second;
      const bool Allowed = Name == ".hash" || Name == ".gnu.hash" || Name == ".dynsym" || Name == ".dynstr" ||
                           (Name == ".unwanted.got" && Section->sh_size <= ReservedGot);
      if (!Allowed) Fail("section " + Name + " lies past the image end");
      continue;
    }
    if (End > Image.size()) {
      Fail("section " + Name + " runs past the image end");
      continue;
    }
    for (uint64_t A = Start; A < End; ++A) {
      const uint8_t Expected = Section->sh_type == SHT_NOBITS ? 0 : File.Bytes[Section->sh_offset + (A - Start)];
      if (Image[A] != Expected) {
        Fail("image byte " + Hex(A) + " differs from section " + Name + " as linked");
        break;
      }
      Covered[A] = true;
    }
  }
  for (uint64_t A = 0; A < Image.size(); ++A) {
    if (!Covered[A] && Image[A] != 0) {
      Fail("image byte " + Hex(A) + " belongs to no section and is not zero");
      break;
    }
  }
}

void CheckDynamic(const std::vector<uint8_t>& Image, const Elf& File, bool AllowRelocations) {
  const auto Dynamic = File.ByName.find(".dynamic");
  if (Dynamic == File.ByName.end()) {
    Fail("the ELF has no .dynamic section");
    return;
  }
  const uint64_t Start = Dynamic->second->sh_addr;
  const uint64_t End = Image.size();
  if (Read(Image, End - 8, 8) != Start) Fail("the last word does not hold the dynamic array's offset");
  if (Read(Image, End - 16, 8) != 0) Fail("the word before the last is not zero");
  if (Start % 8 != 0) Fail("the dynamic array is not 8-byte aligned");
  bool Terminated = false;
  for (uint64_t Entry = Start; Entry + 16 <= End - 16; Entry += 16) {
    const int64_t Tag = static_cast<int64_t>(Read(Image, Entry, 8));
    if (Tag == DT_NULL) {
      Terminated = true;
      break;
    }
    if (!AllowRelocations && (Tag == DT_RELA || Tag == DT_RELASZ || Tag == DT_RELAENT)) {
      Fail("the dynamic array holds relocation tag " + std::to_string(Tag));
    }
    if (Tag == DT_REL || Tag == DT_RELR || Tag == DT_JMPREL || Tag == DT_TEXTREL) {
      Fail("the dynamic array holds tag " + std::to_string(Tag) + ", which self-relocation does not handle");
    }
  }
  if (!Terminated) Fail("the dynamic array has no DT_NULL inside the image");

  const auto Rela = File.ByName.find(".rela.dyn");
  const uint64_t RelaSize = Rela == File.ByName.end() ? 0 : Rela->second->sh_size;
  if (!AllowRelocations && RelaSize != 0) Fail("the image carries " + std::to_string(RelaSize / 24) + " relocation entries");
  for (uint64_t Offset = 0; Offset + sizeof(Elf64_Rela) <= RelaSize; Offset += sizeof(Elf64_Rela)) {
    Elf64_Rela Entry;
    std::memcpy(&Entry, File.Bytes.data() + Rela->second->sh_offset + Offset, sizeof Entry);
    if (ELF64_R_TYPE(Entry.r_info) != R_AARCH64_RELATIVE) {
      Fail("relocation entry of type " + std::to_string(ELF64_R_TYPE(Entry.r_info)) + " is not R_AARCH64_RELATIVE");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: imagecheck IMAGE.efi IMAGE.elf [--allow-relocations] [--max-size BYTES]\n");
    return 2;
  }
  bool AllowRelocations = false;
  uint64_t MaxSize = 0;
  for (int I = 3; I < argc; ++I) {
    if (std::strcmp(argv[I], "--allow-relocations") == 0) {
      AllowRelocations = true;
    } else if (std::strcmp(argv[I], "--max-size") == 0 && I + 1 < argc) {
      MaxSize = std::strtoull(argv[++I], nullptr, 0);
    } else {
      std::fprintf(stderr, "imagecheck: unknown argument %s\n", argv[I]);
      return 2;
    }
  }
  const std::vector<uint8_t> Image = ReadFile(argv[1]);
  Elf File;
  File.Bytes = ReadFile(argv[2]);
  if (Image.size() <= EntryOffset + 16) {
    std::fprintf(stderr, "imagecheck: %s is too short to be the image\n", argv[1]);
    return 1;
  }
  if (!LoadElf(File)) {
    std::fprintf(stderr, "imagecheck: %s is not an AArch64 ELF64 file\n", argv[2]);
    return 1;
  }
  CheckHeader(Image);
  CheckLayout(Image, File);
  CheckDynamic(Image, File, AllowRelocations);

  auto Symbol = [&](const char* Name) {
    const auto Found = File.Symbols.find(Name);
    if (Found == File.Symbols.end()) Fail(std::string("symbol ") + Name + " is missing");
    return Found == File.Symbols.end() ? 0 : Found->second;
  };
  const uint64_t Entry = Symbol("ImageEntry"), CodeEnd = Symbol("__CodeEnd"),
                 ConstantsEnd = Symbol("__ConstantsEnd"), ImageEnd = Symbol("__ImageEnd");
  if (Entry != EntryOffset) Fail("ImageEntry is at " + Hex(Entry) + ", not at the end of the headers");
  if (ImageEnd != Image.size()) Fail("the file is " + Hex(Image.size()) + " bytes but the image ends at " + Hex(ImageEnd));
  if (MaxSize != 0 && Image.size() > MaxSize) {
    Fail("the image is " + std::to_string(Image.size()) + " bytes, more than " + std::to_string(MaxSize));
  }

  if (!Errors.empty()) {
    for (const std::string& Error : Errors) std::fprintf(stderr, "imagecheck: %s: %s\n", argv[1], Error.c_str());
    return 1;
  }
  const uint64_t DynamicStart = File.ByName.at(".dynamic")->sh_addr;
  const uint64_t Dynamic = Image.size() - 16 - DynamicStart;
  const uint64_t Padding = DynamicStart - ConstantsEnd;  // alignment, and any data
  std::printf("image size: headers %u + code %llu + constants %llu + data/padding %llu + dynamic array %llu + tail 16 = %zu bytes\n",
              EntryOffset, static_cast<unsigned long long>(CodeEnd - EntryOffset),
              static_cast<unsigned long long>(ConstantsEnd - CodeEnd), static_cast<unsigned long long>(Padding),
              static_cast<unsigned long long>(Dynamic), Image.size());
  return 0;
}
