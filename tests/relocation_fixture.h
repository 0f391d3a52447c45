// Lays out a dynamic array, a relocation table and an image buffer for
// RelocateImage, each in an allocation of its own and exactly as long as its
// contents, so AddressSanitizer catches a read past any of them. Entries of
// the dynamic array behind its first DT_NULL are poisoned.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstring>
#include <memory>
#include <vector>

#include "startup/relocate.h"

struct RelocationLayout {
  static constexpr uint64_t TableMark = 0x7AB1E0FF5E7;  // a DT_RELA value that stands for the table

  std::unique_ptr<uint8_t[]> Image;
  size_t ImageSize = 0;
  std::unique_ptr<uint8_t[]> Table;
  size_t TableSize = 0;
  std::unique_ptr<Elf64_Dyn[]> Dynamic;
  size_t DynamicCount = 0;
  uint64_t Base = 0;  // the image base handed to RelocateImage

  // Entries' r_offset are offsets into Image; Base is either Image itself
  // (HighBase false) or an unrelated high address, with every offset shifted
  // so that the same bytes are named: the routine only adds.
  RelocationLayout(size_t ImageBytes, std::vector<Elf64_Dyn> Tags, const std::vector<uint8_t>& TableBytes,
                   bool HighBase)
      : Image(new uint8_t[ImageBytes]), ImageSize(ImageBytes), Table(new uint8_t[TableBytes.size()]),
        TableSize(TableBytes.size()), Dynamic(new Elf64_Dyn[Tags.size()]), DynamicCount(Tags.size()) {
    for (size_t I = 0; I < ImageSize; ++I) Image[I] = static_cast<uint8_t>(0x11 * (I % 15) + 1);
    if (TableSize != 0) std::memcpy(Table.get(), TableBytes.data(), TableSize);
    const uint64_t ImageAddress = reinterpret_cast<uint64_t>(Image.get());
    Base = HighBase ? 0xFFFF'8000'0000'0000 : ImageAddress;
    size_t End = Tags.size();
    for (size_t I = 0; I < Tags.size(); ++I) {
      if (Tags[I].d_tag == DT_RELA && Tags[I].d_val == TableMark) {
        Tags[I].d_val = reinterpret_cast<uint64_t>(Table.get()) - Base;
      }
      if (Tags[I].d_tag == DT_NULL && End == Tags.size()) End = I + 1;
    }
    std::memcpy(Dynamic.get(), Tags.data(), Tags.size() * sizeof(Elf64_Dyn));
    ASAN_POISON_MEMORY_REGION(Dynamic.get() + End, (Tags.size() - End) * sizeof(Elf64_Dyn));
  }
  ~RelocationLayout() { ASAN_UNPOISON_MEMORY_REGION(Dynamic.get(), DynamicCount * sizeof(Elf64_Dyn)); }

  // r_offset that names byte Offset of Image.
  uint64_t At(size_t Offset) const { return reinterpret_cast<uint64_t>(Image.get()) + Offset - Base; }
  // Rewrites r_offset fields of the table from image offsets to offsets from Base.
  void PlaceOffsets(size_t EntrySize) {
    for (size_t Entry = 0; Entry + sizeof(Elf64_Rela) <= TableSize; Entry += EntrySize) {
      uint64_t Offset;
      std::memcpy(&Offset, Table.get() + Entry, sizeof Offset);
      Offset = At(Offset);
      std::memcpy(Table.get() + Entry, &Offset, sizeof Offset);
    }
  }
};

inline void AppendRela(std::vector<uint8_t>& Table, uint64_t Offset, uint64_t Info, int64_t Addend,
                       size_t EntrySize = sizeof(Elf64_Rela), uint8_t Padding = 0) {
  const Elf64_Rela Entry = {Offset, Info, Addend};
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&Entry);
  Table.insert(Table.end(), Bytes, Bytes + sizeof Entry);
  Table.insert(Table.end(), EntrySize - sizeof Entry, Padding);
}
