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

inline constexpr int64_t DT_NULL = 0;
inline constexpr int64_t DT_RELA = 7;
inline constexpr int64_t DT_RELASZ = 8;
inline constexpr int64_t DT_RELAENT = 9;
inline constexpr uint32_t R_AARCH64_RELATIVE = 1027;

// Applies every R_AARCH64_RELATIVE entry of the table that Dynamic names, for
// an image whose first byte lies at ImageBase and which was linked at 0.
// EFI_LOAD_ERROR, with nothing written, when the dynamic array is inconsistent.
extern "C" EFI_STATUS RelocateImage(uint64_t ImageBase, const Elf64_Dyn* Dynamic);
