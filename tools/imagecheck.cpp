// Post-link check of the EFI image: reads the flat file and the ELF it was
// made from and fails on any header value, layout rule, dynamic relocation or
// undefined symbol that is wrong. On success prints the size breakdown. The
// 64-bit machines' images are PE32+ made from ELF64 with RELA relocations, the
// 32-bit machines' PE32 made from ELF32 with REL relocations.
//
//   imagecheck IMAGE.efi IMAGE.elf [--allow-relocations] [--max-size BYTES]
#include <elf.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "startup/pe.h"

namespace {

// The checks add their findings here through Fail and go on, so one run lists them together; main
// prints them at the end and returns 1. Since Fail does not stop anything, a check that reads or
// divides further on needs its own guard.
std::vector<std::string> Errors;
void Fail(const std::string& Message) { Errors.push_back(Message); }

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

// A file that cannot be opened ends the process with 2, the code that main uses for a bad command
// line. An empty file comes back as an empty vector, which the length checks in LoadElf and main
// turn down.
std::vector<uint8_t> ReadFile(const char* Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    std::fprintf(stderr, "imagecheck: cannot read %s\n", Path);
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

// Gives Width bytes, at most 8, widened with zeros. Past the end the result is all ones whatever
// the width, so a comparison with an expected 0, size or address fails there instead of reading
// outside the vector.
uint64_t Read(const std::vector<uint8_t>& Bytes, uint64_t Offset, unsigned Width) {
  uint64_t Value = 0;
  if (Offset + Width > Bytes.size()) return ~0ull;
  std::memcpy(&Value, Bytes.data() + Offset, Width);  // little-endian host and image
  return Value;
}

// Packs a section name the way Read returns the 8-byte name field, so that names compare as
// numbers: ".text" becomes 0x747865742E, with the unused upper bytes zero. The text may have at
// most 8 characters, the size of Value.
uint64_t Name8(const char* Text) {
  uint64_t Value = 0;
  std::memcpy(&Value, Text, std::strlen(Text));
  return Value;
}

// The PE32+ and PE32 header fields, as the PE/COFF format places them behind
// a 64-byte DOS header (e_lfanew 0x40), in order and with their widths: the
// offsets follow from these. PE32 has BaseOfData, and 4-byte ImageBase and
// stack and heap sizes. What each field must hold is judged in CheckHeader.
struct Field {
  // Counted from the start of the file, not from the header that the field belongs to.
  uint32_t Offset;
  unsigned Width;
  const char* Name;
};
struct FieldLayout {
  const char* Name;
  unsigned Width;    // in PE32+
  unsigned Width32;  // in PE32; 0: not there
};
// 64 bytes of DOS header, 4 of signature and 20 of file header: 88.
constexpr uint32_t OptionalHeader = 0x58;
// The DOS header fields between e_magic and e_lfanew have no rows; CheckHeader looks at those
// bytes one by one.
constexpr Field DosAndFileHeader[] = {
    {0x00, 2, "e_magic"}, {0x3C, 4, "e_lfanew"}, {0x40, 4, "PE signature"},
    {0x44, 2, "Machine"}, {0x46, 2, "NumberOfSections"}, {0x48, 4, "TimeDateStamp"},
    {0x4C, 4, "PointerToSymbolTable"}, {0x50, 4, "NumberOfSymbols"}, {0x54, 2, "SizeOfOptionalHeader"},
    {0x56, 2, "Characteristics"},
};
// The order of the rows matters as much as the widths, since HeaderFields adds the widths up: a
// row left out or moved shifts the offsets of those behind it.
constexpr FieldLayout OptionalHeaderFields[] = {
    {"Magic", 2, 2}, {"MajorLinkerVersion", 1, 1}, {"MinorLinkerVersion", 1, 1}, {"SizeOfCode", 4, 4},
    {"SizeOfInitializedData", 4, 4}, {"SizeOfUninitializedData", 4, 4}, {"AddressOfEntryPoint", 4, 4},
    {"BaseOfCode", 4, 4}, {"BaseOfData", 0, 4}, {"ImageBase", 8, 4}, {"SectionAlignment", 4, 4},
    {"FileAlignment", 4, 4}, {"MajorOperatingSystemVersion", 2, 2}, {"MinorOperatingSystemVersion", 2, 2},
    {"MajorImageVersion", 2, 2}, {"MinorImageVersion", 2, 2}, {"MajorSubsystemVersion", 2, 2},
    {"MinorSubsystemVersion", 2, 2}, {"Win32VersionValue", 4, 4}, {"SizeOfImage", 4, 4}, {"SizeOfHeaders", 4, 4},
    {"CheckSum", 4, 4}, {"Subsystem", 2, 2}, {"DllCharacteristics", 2, 2}, {"SizeOfStackReserve", 8, 4},
    {"SizeOfStackCommit", 8, 4}, {"SizeOfHeapReserve", 8, 4}, {"SizeOfHeapCommit", 8, 4}, {"LoaderFlags", 4, 4},
    {"NumberOfRvaAndSizes", 4, 4},
};
// The header fields of PE32+ (Pe32 false) or PE32, with their offsets; the
// offset just past the last is where the data directories begin.
std::vector<Field> HeaderFields(bool Pe32, uint32_t* DataDirectories) {
  // Starts with the fields at fixed offsets, then walks the optional header. Up to BaseOfCode both
  // formats agree, which brings Offset to 0x70. PE32+ has its 8-byte ImageBase there; PE32 has
  // BaseOfData there and a 4-byte ImageBase at 0x74, so both reach SectionAlignment at 0x78. The
  // wider stack and heap sizes then part them again: the directories begin at 0xC8 in PE32+ and at
  // 0xB8 in PE32.
  std::vector<Field> Fields(std::begin(DosAndFileHeader), std::end(DosAndFileHeader));
  uint32_t Offset = OptionalHeader;
  for (const FieldLayout& F : OptionalHeaderFields) {
    const unsigned Width = Pe32 ? F.Width32 : F.Width;
    if (Width == 0) continue;
    Fields.push_back({Offset, Width, F.Name});
    Offset += Width;
  }
  *DataDirectories = Offset;
  return Fields;
}
// CheckHeader expects exactly these six directories and calls further ones by their number.
constexpr const char* DirectoryNames[] = {"Export Table",      "Import Table",      "Resource Table",
                                          "Exception Table",   "Certificate Table", "Base Relocation Table"};
constexpr const char* SectionFields[] = {"Name", "VirtualSize", "VirtualAddress", "SizeOfRawData",
                                         "PointerToRawData", "PointerToRelocations", "PointerToLinenumbers",
                                         "NumberOfRelocations", "NumberOfLinenumbers", "Characteristics"};
// Runs in parallel with SectionFields and SectionFieldWidths: the same index means the same field
// in all three. The last field, 4 bytes at 36, ends at SectionHeaderSize.
constexpr uint32_t SectionFieldOffsets[] = {0, 8, 12, 16, 20, 24, 28, 32, 34, 36};
constexpr unsigned SectionFieldWidths[] = {8, 4, 4, 4, 4, 4, 4, 2, 2, 4};
constexpr uint32_t SectionHeaderSize = 40;

constexpr uint32_t CertificateDirectory = 4;  // a signer writes the certificate table's place here

// Reads the fields of one format once, at construction, and then answers by name. It keeps a
// reference to the bytes, so the vector must outlive it. A name that the format lacks makes at()
// throw, which is why BaseOfData is asked for only after a check of Pe32.
struct Header {
  const std::vector<uint8_t>& Image;
  std::map<std::string, uint64_t> Value;
  uint32_t DataDirectories = 0;  // offset of the first data directory

  Header(const std::vector<uint8_t>& Bytes, bool Pe32) : Image(Bytes) {
    for (const Field& F : HeaderFields(Pe32, &DataDirectories)) Value[F.Name] = Read(Image, F.Offset, F.Width);
  }
  uint64_t operator[](const std::string& Name) const { return Value.at(Name); }
  // Reports a difference and returns, so the checks behind it still run with the value that the
  // file holds.
  void Exactly(const std::string& Name, uint64_t Expected, const char* Why) const {
    if (Value.at(Name) != Expected) {
      Fail(Name + " is " + Hex(Value.at(Name)) + ", expected " + Hex(Expected) + " (" + Why + ")");
    }
  }
};

// The PE machine and ELF relative relocation type of the machine the ELF is
// for, and its formats: PE32 and REL on the 32-bit machines.
struct Target {
  uint16_t PeMachine;
  const char* PeMachineName;
  // The one relocation type that CheckDynamic accepts in the table, even where relocations are
  // allowed.
  uint32_t RelativeType;
  const char* RelativeName;
  bool Pe32;
  // 160 is 0x70 fixed bytes plus six directories of 8 bytes, 144 is 0x60 plus the same 48, and 80
  // is two section headers of 40. That makes 328 (0x148) for PE32+ and 312 (0x138) for PE32.
  // Changing the number of directories or sections changes these values as well.
  uint32_t EntryOffset;  // the headers' size: 64 + 4 + 20 + 160 (PE32: 144) + 80 bytes
};
// LoadElf takes no other machine.
Target TargetOf(uint16_t ElfMachine) {
  if (ElfMachine == EM_X86_64) return {IMAGE_FILE_MACHINE_AMD64, "IMAGE_FILE_MACHINE_AMD64", R_X86_64_RELATIVE, "R_X86_64_RELATIVE", false, 0x148};
  if (ElfMachine == EM_RISCV) return {IMAGE_FILE_MACHINE_RISCV64, "IMAGE_FILE_MACHINE_RISCV64", R_RISCV_RELATIVE, "R_RISCV_RELATIVE", false, 0x148};
  if (ElfMachine == EM_386) return {IMAGE_FILE_MACHINE_I386, "IMAGE_FILE_MACHINE_I386", R_386_RELATIVE, "R_386_RELATIVE", true, 0x138};
  if (ElfMachine == EM_ARM) {
    return {IMAGE_FILE_MACHINE_ARMTHUMB_MIXED, "IMAGE_FILE_MACHINE_ARMTHUMB_MIXED", R_ARM_RELATIVE, "R_ARM_RELATIVE", true, 0x138};
  }
  // What is left after the comparisons above is EM_AARCH64, given what KnownMachine lets through.
  // A machine added there needs its own line here, or it would be checked as ARM64.
  return {IMAGE_FILE_MACHINE_ARM64, "IMAGE_FILE_MACHINE_ARM64", R_AARCH64_RELATIVE, "R_AARCH64_RELATIVE", false, 0x148};
}

// Judges the header in three steps: fields with a fixed value, fields that must agree with each
// other and with the file's length, and the two section headers. Most sizes are compared with
// values worked out from other fields, so one wrong field can lead to several messages. The image
// must be longer than its headers, which main makes sure of before the call, since the DOS header
// is indexed directly.
void CheckHeader(const std::vector<uint8_t>& Image, const Target& Machine) {
  const Header H(Image, Machine.Pe32);
  const uint64_t DataDirectories = H.DataDirectories;
  const uint64_t OptionalHeaderFixed = DataDirectories - OptionalHeader;  // 0x70, PE32: 0x60
  const uint64_t FileEnd = Image.size();

  // What the format and a UEFI application fix.
  H.Exactly("e_magic", 0x5A4D, "\"MZ\"");
  H.Exactly("e_lfanew", 0x40, "the PE header follows the 64-byte DOS header directly");
  H.Exactly("PE signature", 0x4550, "\"PE\\0\\0\"");
  H.Exactly("Machine", Machine.PeMachine, Machine.PeMachineName);
  if (Machine.Pe32) {
    H.Exactly("Magic", IMAGE_NT_OPTIONAL_HDR32_MAGIC, "PE32, for a 32-bit machine");
  } else {
    H.Exactly("Magic", IMAGE_NT_OPTIONAL_HDR64_MAGIC, "PE32+");
  }
  H.Exactly("Subsystem", IMAGE_SUBSYSTEM_EFI_APPLICATION, "IMAGE_SUBSYSTEM_EFI_APPLICATION");
  for (uint32_t Offset = 0x02; Offset < 0x3C; ++Offset) {
    if (Image[Offset] != 0) Fail("DOS header byte " + Hex(Offset) + " is not zero (e_cblp .. e_res2 are unused)");
  }
  const uint64_t Characteristics = H["Characteristics"];
  H.Exactly("Characteristics", IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LINE_NUMS_STRIPPED | IMAGE_FILE_DEBUG_STRIPPED,
            "EXECUTABLE_IMAGE | LINE_NUMS_STRIPPED | DEBUG_STRIPPED");
  // A wrong value has already failed as a whole; these bits get messages of their own that say
  // what the mistake would mean for loading.
  if (!(Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE)) Fail("Characteristics lacks IMAGE_FILE_EXECUTABLE_IMAGE");
  if (Characteristics & IMAGE_FILE_RELOCS_STRIPPED) {
    Fail("Characteristics has IMAGE_FILE_RELOCS_STRIPPED: loaders would place the image only at ImageBase");
  }
  if (Characteristics & IMAGE_FILE_DLL) Fail("Characteristics has IMAGE_FILE_DLL: an application is no DLL");

  // How the header's parts fit together.
  const uint64_t Directories = H["NumberOfRvaAndSizes"];
  // The certificate table has index 4, so a count of 4 would end just in front of it.
  if (Directories <= CertificateDirectory) {
    Fail("NumberOfRvaAndSizes is " + std::to_string(Directories) +
         ": fewer than five data directories leave a signer no place for the certificate table");
  }
  // With six directories this is 0x70 + 48 = 0xA0 for PE32+ and 0x60 + 48 = 0x90 for PE32.
  if (H["SizeOfOptionalHeader"] != OptionalHeaderFixed + 8 * Directories) {
    Fail("SizeOfOptionalHeader is " + Hex(H["SizeOfOptionalHeader"]) + ", but " + Hex(OptionalHeaderFixed) +
         " + 8 x NumberOfRvaAndSizes (" + std::to_string(Directories) + ") is " +
         Hex(OptionalHeaderFixed + 8 * Directories));
  }
  // Found from the size that the header states, as a loader does. For PE32+ the table starts at
  // 0x58 + 0xA0 = 0xF8 and ends two headers later at 0x148; for PE32 it runs from 0xE8 to 0x138.
  // Both ends equal Target's EntryOffset.
  const uint64_t SectionTable = OptionalHeader + H["SizeOfOptionalHeader"];
  const uint64_t SectionTableEnd = SectionTable + SectionHeaderSize * H["NumberOfSections"];
  if (H["SizeOfHeaders"] != SectionTableEnd) {
    Fail("SizeOfHeaders is " + Hex(H["SizeOfHeaders"]) + ", but the section table (NumberOfSections " +
         std::to_string(H["NumberOfSections"]) + ", SizeOfOptionalHeader " + Hex(H["SizeOfOptionalHeader"]) +
         ") ends at " + Hex(SectionTableEnd));
  }
  if (H["SizeOfImage"] != FileEnd) {
    Fail("SizeOfImage is " + Hex(H["SizeOfImage"]) + ", but the file, which is the image, is " + Hex(FileEnd) +
         " bytes");
  }
  const uint64_t SectionAlignment = H["SectionAlignment"], FileAlignment = H["FileAlignment"];
  H.Exactly("SectionAlignment", 0x20, "the layout's alignment of the image end");
  H.Exactly("FileAlignment", 0x8, "the section starts right behind the section table, at a multiple of 8");
  // An alignment of 0 has been reported just above; the test for it keeps the remainder from
  // dividing by zero.
  if (SectionAlignment != 0 && H["SizeOfImage"] % SectionAlignment != 0) {
    Fail("SizeOfImage " + Hex(H["SizeOfImage"]) + " is not a multiple of SectionAlignment");
  }
  if (FileAlignment != 0 && H["SizeOfHeaders"] % FileAlignment != 0) {
    Fail("SizeOfHeaders " + Hex(H["SizeOfHeaders"]) + " is not a multiple of FileAlignment");
  }
  // The entry stub lies directly behind the headers, where the code begins.
  if (H["AddressOfEntryPoint"] != H["SizeOfHeaders"]) {
    Fail("AddressOfEntryPoint is " + Hex(H["AddressOfEntryPoint"]) + ", not SizeOfHeaders " +
         Hex(H["SizeOfHeaders"]) + ": ImageEntry must follow the section table");
  }
  if (H["BaseOfCode"] != H["SizeOfHeaders"]) {
    Fail("BaseOfCode is " + Hex(H["BaseOfCode"]) + ", not SizeOfHeaders " + Hex(H["SizeOfHeaders"]));
  }
  if (Machine.Pe32 && H["BaseOfData"] != H["SizeOfHeaders"]) {
    Fail("BaseOfData is " + Hex(H["BaseOfData"]) + ", not SizeOfHeaders " + Hex(H["SizeOfHeaders"]) +
         ": the one section holds the data too");
  }
  // The difference is taken in 64 bits without sign. A BaseOfCode above SizeOfImage wraps to a
  // number that no 4-byte field can hold, so that case fails too.
  if (H["SizeOfCode"] != H["SizeOfImage"] - H["BaseOfCode"]) {
    Fail("SizeOfCode is " + Hex(H["SizeOfCode"]) + ", but the one section runs from BaseOfCode to SizeOfImage (" +
         Hex(H["SizeOfImage"] - H["BaseOfCode"]) + " bytes)");
  }
  // Linked at 0 and its own memory image: no file-only data, no zero-filled tail.
  H.Exactly("ImageBase", 0, "the image is linked at 0");
  H.Exactly("SizeOfInitializedData", 0, "the one section is code");
  H.Exactly("SizeOfUninitializedData", 0, "the file holds every byte of the image");
  // Nothing else: no time stamp, symbols, versions, checksum, stack or heap sizes.
  for (const char* Name :
       {"TimeDateStamp", "PointerToSymbolTable", "MajorOperatingSystemVersion", "MinorOperatingSystemVersion",
        "MajorImageVersion", "MinorImageVersion", "MajorSubsystemVersion", "MinorSubsystemVersion",
        "Win32VersionValue", "CheckSum", "DllCharacteristics", "SizeOfStackReserve", "SizeOfStackCommit",
        "SizeOfHeapReserve", "SizeOfHeapCommit", "LoaderFlags"}) {
    H.Exactly(Name, 0, "unused by UEFI; kept zero for reproducible, plain images");
  }
  H.Exactly("NumberOfSymbols", 1, "the template's value; there is no symbol table");
  H.Exactly("MajorLinkerVersion", 0x02, "the template's value");
  H.Exactly("MinorLinkerVersion", 0x14, "the template's value");
  H.Exactly("NumberOfSections", 2, "an empty .reloc and the one .text");
  H.Exactly("NumberOfRvaAndSizes", 6, "export .. base relocation");
  // Bounded by the stated count and by the start of the section table, so an oversized count does
  // not make section headers pass for directories. Each read takes a directory's address and size
  // as one number, which is 0 only if both are. This includes the certificate table: an image that
  // has been signed does not pass.
  for (uint64_t I = 0; I < Directories && DataDirectories + 8 * I + 8 <= SectionTable; ++I) {
    const uint64_t Entry = Read(Image, DataDirectories + 8 * I, 8);
    const std::string Name = I < 6 ? DirectoryNames[I] : "data directory " + std::to_string(I);
    if (Entry != 0) Fail(Name + " is " + Hex(Entry) + ": the image has no imports, resources or base relocations");
  }

  // The sections: .reloc covers nothing, .text covers the body, file = memory.
  struct Expected {
    const char* Name;
    uint64_t Characteristics;
  };
  // In the order of the section table: index 0 must be .reloc and index 1 .text.
  constexpr Expected Sections[] = {
      {".reloc", IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_ALIGN_1BYTES | IMAGE_SCN_MEM_DISCARDABLE | IMAGE_SCN_MEM_READ},
      {".text", IMAGE_SCN_CNT_CODE | IMAGE_SCN_ALIGN_16BYTES | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ |
                    IMAGE_SCN_MEM_WRITE}};
  // Looks at two headers at most, and at those that lie wholly inside the file. A count other than
  // 2 has been reported above.
  for (uint64_t I = 0; I < H["NumberOfSections"] && I < 2 && SectionTable + 40 * (I + 1) <= FileEnd; ++I) {
    const uint64_t At = SectionTable + SectionHeaderSize * I;
    std::map<std::string, uint64_t> S;
    for (size_t F = 0; F < std::size(SectionFields); ++F) {
      S[SectionFields[F]] = Read(Image, At + SectionFieldOffsets[F], SectionFieldWidths[F]);
    }
    const std::string Label = "section " + std::to_string(I + 1) + " ";
    // Looks the field up in the map of the current section. The name must be one from
    // SectionFields: another would be added by the lookup with the value 0, and so would pass
    // where 0 is wanted.
    auto Want = [&](const char* Field, uint64_t Value, const char* Why) {
      if (S[Field] != Value) Fail(Label + Field + " is " + Hex(S[Field]) + ", expected " + Hex(Value) + " (" + Why + ")");
    };
    Want("Name", Name8(Sections[I].Name), Sections[I].Name);
    Want("Characteristics", Sections[I].Characteristics, I == 0 ? "initialised, discardable, readable data"
                                                               : "code, 16-byte aligned, read, write, execute");
    for (const char* Field : {"PointerToRelocations", "PointerToLinenumbers", "NumberOfRelocations",
                              "NumberOfLinenumbers"}) {
      Want(Field, 0, "images carry no COFF relocations or line numbers");
    }
    // An empty section has neither a place nor a length, so the layout rules below would not fit
    // it.
    if (I == 0) {
      for (const char* Field : {"VirtualSize", "VirtualAddress", "SizeOfRawData", "PointerToRawData"}) {
        Want(Field, 0, "the .reloc section is empty");
      }
      continue;
    }
    // Each expectation builds on the one before. In a PE32+ image of 0x1000 bytes the section has
    // address and file offset 0x148, and both sizes are 0x1000 - 0x148 = 0xEB8.
    Want("VirtualAddress", H["SizeOfHeaders"], "the section starts right behind the headers");
    Want("PointerToRawData", S["VirtualAddress"], "every byte lies at the file offset equal to its RVA");
    Want("VirtualSize", H["SizeOfImage"] - S["VirtualAddress"], "the section runs to the image end");
    Want("SizeOfRawData", S["VirtualSize"], "the file holds the whole section");
    if (S["SizeOfRawData"] != 0 &&
        (S["PointerToRawData"] < H["SizeOfHeaders"] || S["PointerToRawData"] + S["SizeOfRawData"] > FileEnd)) {
      Fail(Label + "lies outside the file or inside the headers");
    }
    if (FileAlignment != 0 && (S["PointerToRawData"] % FileAlignment || S["SizeOfRawData"] % FileAlignment)) {
      Fail(Label + "PointerToRawData or SizeOfRawData is not a multiple of FileAlignment");
    }
  }
}

// An ELF file in 64-bit form, whichever class it had. The caller fills Bytes and LoadElf derives
// the rest from them; section contents stay in Bytes and are reached through sh_offset.
struct Elf {
  std::vector<uint8_t> Bytes;
  std::vector<Elf64_Shdr> Sections;
  // Points into Sections, so that vector must not grow or be replaced once the map is filled, and
  // a copy of the struct would still point into the first one. Of sections that share a name the
  // last one stays.
  std::map<std::string, const Elf64_Shdr*> ByName;
  // Values by name; a later symbol of the same name replaces an earlier one.
  std::map<std::string, uint64_t> Symbols;
  uint16_t Machine = 0;  // e_machine

  // sh_name is an offset into the section of names, where the text runs up to its zero byte.
  std::string SectionName(const Elf64_Shdr& Section, const Elf64_Shdr& Names) const {
    return reinterpret_cast<const char*>(Bytes.data() + Names.sh_offset + Section.sh_name);
  }
};

// Machine and class must fit together, because TargetOf later picks PE32 or PE32+ from the machine
// alone. An ELF32 file for EM_X86_64 is refused, for example.
bool KnownMachine(uint16_t Machine, unsigned char Class) {
  if (Class == ELFCLASS64) return Machine == EM_AARCH64 || Machine == EM_X86_64 || Machine == EM_RISCV;
  return Class == ELFCLASS32 && (Machine == EM_386 || Machine == EM_ARM);
}

// Reads the section headers and symbols of an ELF64 file, or of an ELF32 one
// into the same 64-bit forms.
template <typename Ehdr, typename Shdr, typename Sym>
bool LoadElfOfClass(Elf& File) {
  // The size is checked before the header is copied out, and the section table's end before any
  // section is read. Structures are copied with memcpy because the byte vector promises no
  // alignment for them at a given offset.
  if (File.Bytes.size() < sizeof(Ehdr)) return false;
  Ehdr Header;
  std::memcpy(&Header, File.Bytes.data(), sizeof Header);
  // The loop below steps by sizeof(Shdr), so the file's own entry size has to be the same.
  if (!KnownMachine(Header.e_machine, Header.e_ident[EI_CLASS]) || Header.e_shentsize != sizeof(Shdr) ||
      Header.e_shoff + Header.e_shnum * sizeof(Shdr) > File.Bytes.size()) {
    return false;
  }
  File.Machine = Header.e_machine;
  File.Sections.clear();
  for (uint64_t I = 0; I < Header.e_shnum; ++I) {
    Shdr Section;
    std::memcpy(&Section, File.Bytes.data() + Header.e_shoff + I * sizeof Section, sizeof Section);
    // In the order of Elf64_Shdr's fields. The narrower ELF32 values widen without loss, so the
    // checks need to know one form only.
    File.Sections.push_back({Section.sh_name, Section.sh_type, Section.sh_flags, Section.sh_addr, Section.sh_offset,
                             Section.sh_size, Section.sh_link, Section.sh_info, Section.sh_addralign,
                             Section.sh_entsize});
  }
  const Elf64_Shdr& Names = File.Sections.at(Header.e_shstrndx);
  // Done in a second loop because push_back may move the vector's elements, which would leave
  // pointers taken earlier dangling.
  for (const Elf64_Shdr& Section : File.Sections) File.ByName[File.SectionName(Section, Names)] = &Section;
  for (const Elf64_Shdr& Section : File.Sections) {
    if (Section.sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr& Strings = File.Sections.at(Section.sh_link);
    // Entry 0 of an ELF symbol table is the reserved null symbol. It has section index SHN_UNDEF
    // and would be reported as undefined.
    for (uint64_t I = 1; I < Section.sh_size / sizeof(Sym); ++I) {
      Sym Symbol;
      std::memcpy(&Symbol, File.Bytes.data() + Section.sh_offset + I * sizeof Symbol, sizeof Symbol);
      const std::string Name = reinterpret_cast<const char*>(File.Bytes.data() + Strings.sh_offset + Symbol.st_name);
      // Recorded as a finding while loading goes on, so it appears beside the results of the later
      // checks. The binding is not looked at: a weak undefined symbol fails too.
      if (Symbol.st_shndx == SHN_UNDEF) Fail("undefined symbol '" + Name + "'");
      if (!Name.empty()) File.Symbols[Name] = Symbol.st_value;
    }
  }
  return true;
}

bool LoadElf(Elf& File) {
  // EI_NIDENT bytes cover both the magic and the class byte read next.
  if (File.Bytes.size() < EI_NIDENT || std::memcmp(File.Bytes.data(), ELFMAG, SELFMAG) != 0) return false;
  if (File.Bytes[EI_CLASS] == ELFCLASS32) return LoadElfOfClass<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(File);
  // Takes any class byte other than ELFCLASS32; KnownMachine then refuses what is not ELFCLASS64.
  return LoadElfOfClass<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(File);
}

// The flat file must be the ELF's image bytes exactly: every allocated section
// at the offset equal to its address, zeros in between, nothing else.
void CheckLayout(const std::vector<uint8_t>& Image, const Elf& File) {
  // Marks the bytes that a section accounts for. The first loop compares sections with the image,
  // the second looks at the bytes left unmarked.
  std::vector<bool> Covered(Image.size(), false);
  for (const auto& [Name, Section] : File.ByName) {
    // Sections without SHF_ALLOC, such as symbol tables, take no memory at run time and so have no
    // place in the image.
    if (!(Section->sh_flags & SHF_ALLOC) || Section->sh_size == 0) continue;
    const uint64_t Start = Section->sh_addr, End = Start + Section->sh_size;
    if (Start >= Image.size()) {
      // The linker's tables for the dynamic array, and the GOT that GNU ld
      // reserves whether or not code uses it, stay in the ELF file.
      const auto Reserved = File.Symbols.find("__LinkerReservedGot");
      // The symbol's value is used as a size here, not as an address. Without the symbol the limit
      // is 0, and since empty sections were skipped above, any .unwanted.got past the end then
      // fails.
      const uint64_t ReservedGot = Reserved == File.Symbols.end() ? 0 : Reserved->second;
      const bool Allowed = Name == ".hash" || Name == ".gnu.hash" || Name == ".dynsym" || Name == ".dynstr" ||
                           (Name == ".unwanted.got" && Section->sh_size <= ReservedGot);
      if (!Allowed) Fail("section " + Name + " lies past the image end");
      continue;
    }
    // Without this the comparison would index past the image. The section's bytes stay unmarked,
    // so the last loop may report one of them as well.
    if (End > Image.size()) {
      Fail("section " + Name + " runs past the image end");
      continue;
    }
    for (uint64_t A = Start; A < End; ++A) {
      // A NOBITS section has no bytes in the ELF file, but the flat file must spell its zeros out.
      // Otherwise address and file offset differ by a constant: with sh_addr 0x148 and sh_offset
      // 0x1148, image byte 0x150 is compared with ELF byte 0x1150.
      const uint8_t Expected = Section->sh_type == SHT_NOBITS ? 0 : File.Bytes[Section->sh_offset + (A - Start)];
      if (Image[A] != Expected) {
        // One message for each section is enough, since a shifted section would differ nearly
        // everywhere.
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

// Checks the closing words of the image, then the tags of the dynamic array as they lie in the
// image, and last the relocation entries as they lie in the ELF file. AllowRelocations lifts the
// ban on a table in the machine's own format; the rules about entry types and the other format
// hold regardless.
void CheckDynamic(const std::vector<uint8_t>& Image, const Elf& File, bool AllowRelocations) {
  const Target Machine = TargetOf(File.Machine);
  const auto Dynamic = File.ByName.find(".dynamic");
  if (Dynamic == File.ByName.end()) {
    Fail("the ELF has no .dynamic section");
    return;
  }
  const uint64_t Start = Dynamic->second->sh_addr;
  const uint64_t End = Image.size();
  // The image closes with two 8-byte words, on 32-bit machines too: a zero and then the array's
  // offset. main has made sure that the image is longer than its headers by more than these 16
  // bytes, so the subtractions do not wrap.
  if (Read(Image, End - 8, 8) != Start) Fail("the last word does not hold the dynamic array's offset");
  if (Read(Image, End - 16, 8) != 0) Fail("the word before the last is not zero");
  if (Start % 8 != 0) Fail("the dynamic array is not 8-byte aligned");
  // The machine's format (RELA, or REL on the 32-bit machines) and the other,
  // which self-relocation would pass over.
  const unsigned Width = Machine.Pe32 ? 4 : 8;  // of a tag and of a value
  const int64_t TableTag = Machine.Pe32 ? DT_REL : DT_RELA, TotalTag = Machine.Pe32 ? DT_RELSZ : DT_RELASZ,
                EntryTag = Machine.Pe32 ? DT_RELENT : DT_RELAENT;
  const int64_t OtherTable = Machine.Pe32 ? DT_RELA : DT_REL, OtherTotal = Machine.Pe32 ? DT_RELASZ : DT_RELSZ,
                OtherEntry = Machine.Pe32 ? DT_RELAENT : DT_RELENT;
  // Tags are signed. A 32-bit one is sign-extended so that it compares with the DT_ constants as a
  // 64-bit one does: 0xFFFFFFFF becomes -1, not 4294967295.
  auto TagAt = [&](uint64_t Entry) {
    const uint64_t Raw = Read(Image, Entry, Width);
    return Width == 4 ? static_cast<int64_t>(static_cast<int32_t>(Raw)) : static_cast<int64_t>(Raw);
  };
  // GNU ld for RISC-V names a relocation table in every shared object, even
  // an empty one: a total size of 0 makes its tags harmless.
  bool EmptyTable = false;
  // A pass of its own, because the size tag may stand behind the table tag that it excuses.
  // Without a size tag EmptyTable stays false, and a table tag alone then fails in the next loop.
  for (uint64_t Entry = Start; Entry + 2 * Width <= End - 16 && TagAt(Entry) != DT_NULL; Entry += 2 * Width) {
    if (TagAt(Entry) == TotalTag) EmptyTable = Read(Image, Entry + Width, Width) == 0;
  }
  bool Terminated = false;
  // An entry is a tag and a value, 16 bytes or 8 on the 32-bit machines. The loop ends in front of
  // the closing 16 bytes, so their zero word is not taken for a DT_NULL.
  for (uint64_t Entry = Start; Entry + 2 * Width <= End - 16; Entry += 2 * Width) {
    const int64_t Tag = TagAt(Entry);
    if (Tag == DT_NULL) {
      Terminated = true;
      break;
    }
    if (!AllowRelocations && !EmptyTable && (Tag == TableTag || Tag == TotalTag || Tag == EntryTag)) {
      Fail("the dynamic array holds relocation tag " + std::to_string(Tag));
    }
    // These fail even with --allow-relocations: that option permits entries that are applied at
    // startup, and these tags announce ones that would be left undone.
    if (Tag == OtherTable || Tag == OtherTotal || Tag == OtherEntry || Tag == DT_RELR || Tag == DT_JMPREL ||
        Tag == DT_TEXTREL) {
      Fail("the dynamic array holds tag " + std::to_string(Tag) + ", which self-relocation does not handle");
    }
  }
  if (!Terminated) Fail("the dynamic array has no DT_NULL inside the image");

  const auto Table = File.ByName.find(Machine.Pe32 ? ".rel.dyn" : ".rela.dyn");
  // Without the section the size is 0, so the loop below does not run and Table is not
  // dereferenced.
  const uint64_t TableSize = Table == File.ByName.end() ? 0 : Table->second->sh_size;
  const uint64_t EntrySize = Machine.Pe32 ? sizeof(Elf32_Rel) : sizeof(Elf64_Rela);
  if (!AllowRelocations && TableSize != 0) {
    Fail("the image carries " + std::to_string(TableSize / EntrySize) + " relocation entries");
  }
  // An Elf64_Rela has 24 bytes with r_info at 8, an Elf32_Rel 8 bytes with r_info at 4, so At +
  // Width finds it in both. The entries are read from the ELF file through sh_offset.
  for (uint64_t Offset = 0; Offset + EntrySize <= TableSize; Offset += EntrySize) {
    const uint64_t At = Table->second->sh_offset + Offset;
    // r_info follows r_offset; its type is the low 32 bits (ELF64) or 8 bits (ELF32).
    const uint64_t Info = Read(File.Bytes, At + Width, Width);
    const uint32_t Type = Machine.Pe32 ? ELF32_R_TYPE(Info) : ELF64_R_TYPE(Info);
    if (Type != Machine.RelativeType) {
      Fail("relocation entry of type " + std::to_string(Type) + " is not " + Machine.RelativeName);
    }
  }
  // Where REL entries are, RELA ones must not be: they would never be applied.
  const auto Foreign = File.ByName.find(Machine.Pe32 ? ".rela.dyn" : ".rel.dyn");
  if (Foreign != File.ByName.end() && Foreign->second->sh_size != 0) {
    Fail(std::string("the ELF holds ") + (Machine.Pe32 ? "RELA" : "REL") + " relocation entries, which " +
         Machine.PeMachineName + "'s self-relocation does not read");
  }
}

}  // namespace

// Returns 0 for a correct image, 1 for findings or for files that cannot be judged, and 2 for a
// bad command line. The ELF is loaded first because its machine decides which header the image
// must have. The length check follows, since the checks after it index the image relative to its
// start and end.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: imagecheck IMAGE.efi IMAGE.elf [--allow-relocations] [--max-size BYTES]\n");
    return 2;
  }
  bool AllowRelocations = false;
  // 0 stands for no limit.
  uint64_t MaxSize = 0;
  for (int I = 3; I < argc; ++I) {
    if (std::strcmp(argv[I], "--allow-relocations") == 0) {
      AllowRelocations = true;
    } else if (std::strcmp(argv[I], "--max-size") == 0 && I + 1 < argc) {
      // A limit that is no number must not turn into none (0) or into a huge one ("-1").
      const char* Text = argv[++I];
      char* End = nullptr;
      // Base 0 accepts 65536 as well as 0x10000, and reads a leading 0 as octal. strtoull itself
      // would skip blanks and take a sign, so the first character must be a digit; the test of End
      // refuses a rest as in "64k".
      MaxSize = std::strtoull(Text, &End, 0);
      if (!std::isdigit(static_cast<unsigned char>(Text[0])) || *End != '\0' || MaxSize == 0) {
        std::fprintf(stderr, "imagecheck: --max-size takes a number of bytes, not '%s'\n", Text);
        return 2;
      }
    } else {
      std::fprintf(stderr, "imagecheck: unknown argument %s\n", argv[I]);
      return 2;
    }
  }
  const std::vector<uint8_t> Image = ReadFile(argv[1]);
  Elf File;
  File.Bytes = ReadFile(argv[2]);
  if (!LoadElf(File)) {
    std::fprintf(stderr, "imagecheck: %s is not an AArch64, x86-64 or RISC-V 64 ELF64 file, nor an IA32 or ARM ELF32 one\n",
                 argv[2]);
    return 1;
  }
  const uint32_t EntryOffset = TargetOf(File.Machine).EntryOffset;
  // Headers, closing words and at least one byte between them: more than 328 + 16 = 344 bytes for
  // PE32+, more than 328 for PE32. The subtractions of 16 from the image size rely on this.
  if (Image.size() <= EntryOffset + 16) {
    std::fprintf(stderr, "imagecheck: %s is too short to be the image\n", argv[1]);
    return 1;
  }
  CheckHeader(Image, TargetOf(File.Machine));
  CheckLayout(Image, File);
  CheckDynamic(Image, File, AllowRelocations);

  // A symbol that is not there is reported and counts as 0, so the comparisons below can go on and
  // may add messages that follow from it.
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
    Fail("the image is " + std::to_string(Image.size()) + " bytes, more than --max-size " + std::to_string(MaxSize));
  }
  // The body in its order: code, constants, the dynamic array (DT_NULL at
  // least), the closing 16 bytes. Checked before any difference is taken.
  const auto DynamicSection = File.ByName.find(".dynamic");
  // Without the section the start is 0, which cannot satisfy the order below, so no size is worked
  // out from it.
  const uint64_t DynamicStart = DynamicSection == File.ByName.end() ? 0 : DynamicSection->second->sh_addr;
  const uint64_t TailStart = Image.size() - 16;
  if (!(Entry < CodeEnd && CodeEnd <= ConstantsEnd && ConstantsEnd <= DynamicStart && DynamicStart + 16 <= TailStart)) {
    Fail("the body is out of order: ImageEntry " + Hex(Entry) + ", code end " + Hex(CodeEnd) + ", constants end " +
         Hex(ConstantsEnd) + ", dynamic array " + Hex(DynamicStart) + ", closing words " + Hex(TailStart) +
         " must rise in this order");
  }

  // Past this point the order is proven and Entry equals EntryOffset, so none of the differences
  // printed below can wrap.
  if (!Errors.empty()) {
    for (const std::string& Error : Errors) std::fprintf(stderr, "imagecheck: %s: %s\n", argv[1], Error.c_str());
    return 1;
  }
  // The parts add up to the file size, since each begins where the one before ends. In a PE32+
  // image of 4096 bytes with code end 0xC00, constants end 0xE00 and the dynamic array at 0xE10
  // they are 328 + 2744 + 512 + 16 + 480 + 16.
  const uint64_t Dynamic = TailStart - DynamicStart;
  const uint64_t Padding = DynamicStart - ConstantsEnd;  // alignment, and any data
  std::printf("image size: headers %u + code %llu + constants %llu + data/padding %llu + dynamic array %llu + tail 16 = %zu bytes\n",
              EntryOffset, static_cast<unsigned long long>(CodeEnd - EntryOffset),
              static_cast<unsigned long long>(ConstantsEnd - CodeEnd), static_cast<unsigned long long>(Padding),
              static_cast<unsigned long long>(Dynamic), Image.size());
  return 0;
}
