// RelocateImage runs before anything in the image is relocated, so every
// stored address still holds its link value. It therefore
//   - reads no global data and reaches nothing through a stored pointer,
//   - calls no other routine (no helpers, no runtime library),
//   - works on its two arguments, what they point to and a few locals only.
// The constants below are immediates in the code, not data. Compiled without
// sanitizers, stack protector or jump tables in the image.
#include "startup/relocate.h"

namespace {
// The word a relocation patches may lie at any byte offset.
struct __attribute__((packed)) UnalignedWord {
  uint64_t Value;
};
}  // namespace

extern "C" EFI_STATUS RelocateImage(uint64_t ImageBase, const Elf64_Dyn* Dynamic) {
  uint64_t Table = 0;  // 0 stands for "no table"
  int64_t TotalSize = 0;
  int64_t EntrySize = 0;

  for (; Dynamic->d_tag != DT_NULL; ++Dynamic) {
    if (Dynamic->d_tag == DT_RELA) {
      Table = ImageBase + Dynamic->d_val;
    } else if (Dynamic->d_tag == DT_RELASZ) {
      TotalSize = static_cast<int64_t>(Dynamic->d_val);
    } else if (Dynamic->d_tag == DT_RELAENT) {
      EntrySize = static_cast<int64_t>(Dynamic->d_val);
    }
  }

  if (Table == 0 && EntrySize == 0) {
    return EFI_SUCCESS;  // nothing to relocate, whatever DT_RELASZ says
  }
  if (Table == 0 || EntrySize == 0) {
    return EFI_LOAD_ERROR;
  }
  // A short entry, or a total that ends inside an entry, would have the walk
  // read past the table: refuse the array before anything is written.
  if (TotalSize > 0 && (EntrySize < static_cast<int64_t>(sizeof(Elf64_Rela)) ||
                        TotalSize % EntrySize != 0)) {
    return EFI_LOAD_ERROR;
  }

  for (; TotalSize > 0; TotalSize -= EntrySize, Table += static_cast<uint64_t>(EntrySize)) {
    const auto* Entry = reinterpret_cast<const Elf64_Rela*>(Table);
    if (static_cast<uint32_t>(Entry->r_info) == R_AARCH64_RELATIVE) {
      reinterpret_cast<UnalignedWord*>(ImageBase + Entry->r_offset)->Value =
          ImageBase + static_cast<uint64_t>(Entry->r_addend);
    }
  }
  return EFI_SUCCESS;
}
