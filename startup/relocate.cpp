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
    const auto* Entry = reinterpret_cast<const Elf64_Rela*>(Table);
    if (static_cast<uint32_t>(Entry->r_info) == R_AARCH64_RELATIVE) {
      reinterpret_cast<UnalignedWord*>(ImageBase + Entry->r_offset)->Value =
          ImageBase + static_cast<uint64_t>(Entry->r_addend);
    }
  }
  return EFI_SUCCESS;
}
