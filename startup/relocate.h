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

static_assert(sizeof(Elf64_Dyn) == 16);
static_assert(sizeof(Elf64_Rela) == 24);
static_assert(offsetof(Elf64_Rela, r_info) == 8 && offsetof(Elf64_Rela, r_addend) == 16);

inline constexpr int64_t DT_NULL = 0;
inline constexpr int64_t DT_RELA = 7;
inline constexpr int64_t DT_RELASZ = 8;
inline constexpr int64_t DT_RELAENT = 9;
inline constexpr uint32_t R_AARCH64_RELATIVE = 1027;
inline constexpr uint32_t R_X86_64_RELATIVE = 8;
inline constexpr uint32_t R_RISCV_RELATIVE = 3;

// Applies every entry of type RelativeType (the machine's relative relocation)
// of the table that Dynamic names, for an image whose first byte lies at
// ImageBase and which was linked at 0; entries of any other type are passed
// over. EFI_LOAD_ERROR, with nothing written, when the dynamic array is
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
template <uint32_t RelativeType>
inline constexpr bool WordsByteByByte = RelativeType == R_RISCV_RELATIVE;

// Copies Size bytes one at a time, at any byte offset.
[[gnu::always_inline]] inline void CopyByteByByte(void* To, const void* From, uint64_t Size) {
  for (uint64_t Byte = 0; Byte < Size; ++Byte) {
    static_cast<uint8_t*>(To)[Byte] = static_cast<const uint8_t*>(From)[Byte];
  }
}

template <uint32_t RelativeType>
[[gnu::always_inline]] inline EFI_STATUS RelocateWith(uint64_t ImageBase, const Elf64_Dyn* Dynamic) {
  // The word a relocation patches may lie at any byte offset.
  struct __attribute__((packed)) UnalignedWord {
    uint64_t Value;
  };

  uint64_t Table = 0;  // 0 stands for "no table"
  int64_t TotalSize = 0;
  int64_t EntrySize = 0;

  for (; Dynamic->d_tag != DT_NULL; ++Dynamic) {
    const int64_t Tag = Dynamic->d_tag;
    const uint64_t Value = Dynamic->d_val;  // kept for the three tags only; other tags are passed over
    Table = Tag == DT_RELA ? ImageBase + Value : Table;
    TotalSize = Tag == DT_RELASZ ? static_cast<int64_t>(Value) : TotalSize;
    EntrySize = Tag == DT_RELAENT ? static_cast<int64_t>(Value) : EntrySize;
  }

  if (Table == 0 && EntrySize == 0) {
    return EFI_SUCCESS;  // nothing to relocate, whatever DT_RELASZ says
  }
  // One of the two alone is inconsistent. So is an entry size that is
  // negative, or too short for the entries it would step over: the walk would
  // go astray. Refused before anything is written.
  if (Table == 0 || EntrySize <= 0 ||
      (TotalSize > 0 && EntrySize < static_cast<int64_t>(sizeof(Elf64_Rela)))) {
    return EFI_LOAD_ERROR;
  }

  // Whole entries only: a total that ends inside an entry leaves that part unread.
  for (; TotalSize >= EntrySize; TotalSize -= EntrySize, Table += static_cast<uint64_t>(EntrySize)) {
    if constexpr (WordsByteByByte<RelativeType>) {
      Elf64_Rela Entry;
      CopyByteByByte(&Entry, reinterpret_cast<const void*>(Table), sizeof Entry);
      if (static_cast<uint32_t>(Entry.r_info) == RelativeType) {
        const uint64_t Value = ImageBase + static_cast<uint64_t>(Entry.r_addend);
        CopyByteByByte(reinterpret_cast<void*>(ImageBase + Entry.r_offset), &Value, sizeof Value);
      }
      continue;
    }
    const auto* Entry = reinterpret_cast<const Elf64_Rela*>(Table);
    if (static_cast<uint32_t>(Entry->r_info) == RelativeType) {
      reinterpret_cast<UnalignedWord*>(ImageBase + Entry->r_offset)->Value =
          ImageBase + static_cast<uint64_t>(Entry->r_addend);
    }
  }
  return EFI_SUCCESS;
}

// RelocateWith for the machine the image is built for (startup/<machine>/arch.h).
extern "C" EFI_STATUS EFIAPI RelocateImage(uint64_t ImageBase, const Elf64_Dyn* Dynamic);
