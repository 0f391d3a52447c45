// Self-relocation from the image's own ELF dynamic array.
#pragma once

#include "firmware/efi.h"

// ELF dynamic array entry (Elf64_Dyn).
struct Elf64_Dyn {
  int64_t d_tag;
  uint64_t d_val;  // also d_ptr: an offset from the image's first byte, as linked at 0
};

// ELF relocation entry (Elf64_Rela). Packed: entries are stepped by the size
// the dynamic array gives, which need not keep them 8-byte aligned.
struct __attribute__((packed)) Elf64_Rela {
  uint64_t r_offset;
  uint64_t r_info;  // type in the low 32 bits, symbol index in the high 32
  int64_t r_addend;
};

// The 32-bit machines' forms (Elf32_Dyn, Elf32_Rel). A REL entry carries no
// addend: the addend is the word at the place it patches.
struct Elf32_Dyn {
  int32_t d_tag;
  uint32_t d_val;
};
struct __attribute__((packed)) Elf32_Rel {
  uint32_t r_offset;
  uint32_t r_info;  // type in the low 8 bits, symbol index in the high 24
};

static_assert(sizeof(Elf64_Dyn) == 16);
static_assert(sizeof(Elf64_Rela) == 24);
static_assert(offsetof(Elf64_Rela, r_info) == 8 && offsetof(Elf64_Rela, r_addend) == 16);
static_assert(sizeof(Elf32_Dyn) == 8);
static_assert(sizeof(Elf32_Rel) == 8);

inline constexpr int64_t DT_NULL = 0;
inline constexpr int64_t DT_RELA = 7;
inline constexpr int64_t DT_RELASZ = 8;
inline constexpr int64_t DT_RELAENT = 9;
inline constexpr int64_t DT_REL = 17;
inline constexpr int64_t DT_RELSZ = 18;
inline constexpr int64_t DT_RELENT = 19;
inline constexpr uint32_t R_AARCH64_RELATIVE = 1027;
inline constexpr uint32_t R_X86_64_RELATIVE = 8;
inline constexpr uint32_t R_RISCV_RELATIVE = 3;
inline constexpr uint32_t R_ARM_RELATIVE = 23;
inline constexpr uint32_t R_386_RELATIVE = 8;

// The two relocation formats: the 64-bit machines' RELA, the 32-bit machines'
// REL. Address is what the routine adds and compares in, the running
// machine's pointer width.
struct Rela64 {
  using Dyn = Elf64_Dyn;
  using Entry = Elf64_Rela;
  using Address = uint64_t;
  using Word = uint64_t;  // what a relative relocation writes
  using Size = int64_t;   // DT_RELASZ and DT_RELAENT, as the walk compares them
  static constexpr int64_t TableTag = DT_RELA, TotalSizeTag = DT_RELASZ, EntrySizeTag = DT_RELAENT;
  static constexpr bool AddendAtPlace = false;
  [[gnu::always_inline]] static Address Offset(uint64_t Value) { return Value; }
  [[gnu::always_inline]] static uint32_t Type(uint64_t Info) { return static_cast<uint32_t>(Info); }
};
struct Rel32 {
  using Dyn = Elf32_Dyn;
  using Entry = Elf32_Rel;
  using Address = uintptr_t;
  using Word = uint32_t;
  using Size = int32_t;
  static constexpr int64_t TableTag = DT_REL, TotalSizeTag = DT_RELSZ, EntrySizeTag = DT_RELENT;
  static constexpr bool AddendAtPlace = true;
  // An offset reaches round the 32-bit address space, as the image's machine
  // adds it. Sign extension does the same on a 64-bit host (the host tests),
  // for any address within 2 GiB of the base, and is no instruction on the
  // image's own machine.
  [[gnu::always_inline]] static Address Offset(uint32_t Value) {
    return static_cast<Address>(static_cast<intptr_t>(static_cast<int32_t>(Value)));
  }
  [[gnu::always_inline]] static uint32_t Type(uint32_t Info) { return static_cast<uint8_t>(Info); }
};

// Applies every entry of type RelativeType (the machine's relative relocation)
// of the table that Dynamic names, for an image whose first byte lies at
// ImageBase and which was linked at 0; entries of any other type are passed
// over. Format is the machine's relocation format: RELA entries give the
// value to add to ImageBase, REL entries find it at the place they patch.
// EFI_LOAD_ERROR, with nothing written, when the dynamic array is
// inconsistent. The image calls it through RelocateImage, the host tests
// directly, for every machine.
//
// It runs before anything in the image is relocated, so every stored address
// still holds its link value. It therefore
//   - reads no global data and reaches nothing through a stored pointer,
//   - calls no other routine (no helpers, no runtime library): it is inlined
//     into RelocateImage, and the build's code check refuses any call there,
//   - works on its two arguments, what they point to and a few locals only.
// The constants are immediates in the code, not data.
//
// RISC-V may trap on a misaligned load or store, and firmware need not
// emulate one, so there the compiler reaches a packed field byte by byte,
// unrolled: 24 loads and 8 stores per entry, 200 bytes of RelocateImage. For
// that machine each word goes through a byte loop of its own instead.
template <typename Format, uint32_t RelativeType>
inline constexpr bool WordsByteByByte = sizeof(typename Format::Word) == 8 && RelativeType == R_RISCV_RELATIVE;

// Copies Size bytes one at a time, at any byte offset.
[[gnu::always_inline]] inline void CopyByteByByte(void* To, const void* From, uint64_t Size) {
  for (uint64_t Byte = 0; Byte < Size; ++Byte) {
    static_cast<uint8_t*>(To)[Byte] = static_cast<const uint8_t*>(From)[Byte];
  }
}

template <typename Format, uint32_t RelativeType>
[[gnu::always_inline]] inline EFI_STATUS RelocateWith(typename Format::Address ImageBase,
                                                      const typename Format::Dyn* Dynamic) {
  using Address = typename Format::Address;
  using Word = typename Format::Word;
  using Size = typename Format::Size;
  using Entry = typename Format::Entry;
  // The word a relocation patches may lie at any byte offset.
  struct __attribute__((packed)) UnalignedWord {
    Word Value;
  };

  // Every place a REL entry may read and patch lies in front of the dynamic
  // array, which the layout puts behind the code, the data and the table.
  const Address Places = reinterpret_cast<Address>(Dynamic) - ImageBase;
  Address Table = 0;  // 0 stands for "no table"
  Size TotalSize = 0;
  Size EntrySize = 0;

  for (; Dynamic->d_tag != DT_NULL; ++Dynamic) {
    const auto Tag = Dynamic->d_tag;
    const auto Value = Dynamic->d_val;  // kept for the three tags only; other tags are passed over
    Table = Tag == Format::TableTag ? ImageBase + Format::Offset(Value) : Table;
    TotalSize = Tag == Format::TotalSizeTag ? static_cast<Size>(Value) : TotalSize;
    EntrySize = Tag == Format::EntrySizeTag ? static_cast<Size>(Value) : EntrySize;
  }

  if (Table == 0 && EntrySize == 0) {
    return EFI_SUCCESS;  // nothing to relocate, whatever the total size says
  }
  // One of the two alone is inconsistent. So is an entry size that is
  // negative, or too short for the entries it would step over: the walk would
  // go astray. Refused before anything is written.
  if (Table == 0 || EntrySize <= 0 ||
      (TotalSize > 0 && EntrySize < static_cast<Size>(sizeof(Entry)))) {
    return EFI_LOAD_ERROR;
  }

  if constexpr (Format::AddendAtPlace) {
    // A REL entry reads its place as well as writing it: one that names a
    // place outside the image is refused, before any entry is applied.
    Address At = Table;
    for (Size Left = TotalSize; Left >= EntrySize; Left -= EntrySize, At += static_cast<Address>(EntrySize)) {
      const auto* Checked = reinterpret_cast<const Entry*>(At);
      const Address Place = Format::Offset(Checked->r_offset);
      if (Format::Type(Checked->r_info) == RelativeType && (Place >= Places || Places - Place < sizeof(Word))) {
        return EFI_LOAD_ERROR;
      }
    }
  }

  // Whole entries only: a total that ends inside an entry leaves that part unread.
  for (; TotalSize >= EntrySize; TotalSize -= EntrySize, Table += static_cast<Address>(EntrySize)) {
    if constexpr (WordsByteByByte<Format, RelativeType>) {
      Entry Copy;
      CopyByteByByte(&Copy, reinterpret_cast<const void*>(Table), sizeof Copy);
      if (Format::Type(Copy.r_info) == RelativeType) {
        const Word Value = ImageBase + static_cast<uint64_t>(Copy.r_addend);
        CopyByteByByte(reinterpret_cast<void*>(ImageBase + Copy.r_offset), &Value, sizeof Value);
      }
      continue;
    }
    const auto* Applied = reinterpret_cast<const Entry*>(Table);
    if (Format::Type(Applied->r_info) == RelativeType) {
      if constexpr (Format::AddendAtPlace) {
        auto* Place = reinterpret_cast<UnalignedWord*>(ImageBase + Format::Offset(Applied->r_offset));
        Place->Value = static_cast<Word>(ImageBase + Place->Value);
      } else {
        reinterpret_cast<UnalignedWord*>(ImageBase + Format::Offset(Applied->r_offset))->Value =
            ImageBase + static_cast<uint64_t>(Applied->r_addend);
      }
    }
  }
  return EFI_SUCCESS;
}

// The format of the machine compiled for: the 32-bit machines' psABIs (Arm,
// i386) use REL, the 64-bit ones RELA.
#if __SIZEOF_POINTER__ == 4
using TargetFormat = Rel32;
#else
using TargetFormat = Rela64;
#endif

// RelocateWith for the machine the image is built for (startup/<machine>/arch.h).
extern "C" EFI_STATUS EFIAPI RelocateImage(TargetFormat::Address ImageBase, const TargetFormat::Dyn* Dynamic);
