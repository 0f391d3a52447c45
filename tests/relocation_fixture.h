// Lays out a dynamic array, a relocation table and an image buffer for
// RelocateImage, each exactly as long as its contents, so AddressSanitizer
// catches a read past any of them. Entries of the dynamic array behind its
// first DT_NULL are poisoned.
//
// For RELA (64-bit machines) each lies in an allocation of its own. For REL
// (32-bit machines) they lie in one allocation, since offsets of 32 bits must
// reach the table from the base, and the routine takes every place in front of
// the dynamic array for the image's: the table, a poisoned gap, the image
// buffer and, directly behind it, the dynamic array.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstring>
#include <memory>
#include <vector>

#include "startup/relocate.h"

template <typename Format>
struct RelocationLayout {
  using Dyn = typename Format::Dyn;
  using Entry = typename Format::Entry;
  using Word = typename Format::Word;
  static constexpr bool OneAllocation = Format::AddendAtPlace;
  // A DT_RELA or DT_REL value that stands for the table.
  static constexpr uint64_t TableMark = sizeof(Word) == 8 ? 0x7AB1E0FF5E7 : 0x7AB1E0F5;
  // An entry's image offset at or above FromDynamic - 0x1000 names a byte
  // relative to the dynamic array's first one instead: FromDynamic - 3 is 3
  // bytes in front of it. One near FromBase names a byte relative to Base.
  static constexpr uint64_t FromDynamic = 1ull << 40;
  static constexpr uint64_t FromBase = 1ull << 41;
  static constexpr size_t Gap = 8;  // REL: poisoned bytes between the table and the image

  std::unique_ptr<uint8_t[]> Block;  // REL: everything
  std::unique_ptr<uint8_t[]> ImageAllocation, TableAllocation;
  std::unique_ptr<Dyn[]> DynamicAllocation;
  uint8_t* Image = nullptr;
  size_t ImageSize = 0;
  uint8_t* Table = nullptr;
  size_t TableSize = 0;
  Dyn* Dynamic = nullptr;
  size_t DynamicCount = 0;
  size_t ImageOffset = 0;  // REL: where the image buffer lies in Block
  uint64_t Base = 0;         // the image base handed to RelocateImage

  // Entries' r_offset are offsets into Image; Base is either Image itself
  // (HighBase false) or an unrelated address, with every offset shifted so
  // that the same bytes are named: the routine only adds. For REL that
  // address lies above the image, so that the offsets reach round the 32-bit
  // address space.
  RelocationLayout(size_t ImageBytes, std::vector<Dyn> Tags, const std::vector<uint8_t>& TableBytes, bool HighBase)
      : ImageSize(ImageBytes), TableSize(TableBytes.size()), DynamicCount(Tags.size()) {
    if constexpr (OneAllocation) {
      ImageOffset = (TableSize + 7) / 8 * 8 + Gap;
      const size_t DynamicOffset = ImageOffset + (ImageSize + 7) / 8 * 8;
      Block.reset(new uint8_t[DynamicOffset + Tags.size() * sizeof(Dyn)]);
      Table = Block.get();
      Image = Block.get() + ImageOffset;
      Dynamic = reinterpret_cast<Dyn*>(Block.get() + DynamicOffset);
      ASAN_POISON_MEMORY_REGION(Table + TableSize, ImageOffset - TableSize);
    } else {
      ImageAllocation.reset(new uint8_t[ImageBytes]);
      TableAllocation.reset(new uint8_t[TableBytes.size()]);
      DynamicAllocation.reset(new Dyn[Tags.size()]);
      Image = ImageAllocation.get();
      Table = TableAllocation.get();
      Dynamic = DynamicAllocation.get();
    }
    for (size_t I = 0; I < ImageSize; ++I) Image[I] = static_cast<uint8_t>(0x11 * (I % 15) + 1);
    if (TableSize != 0) std::memcpy(Table, TableBytes.data(), TableSize);
    const uint64_t ImageAddress = reinterpret_cast<uint64_t>(Image);
    Base = !HighBase ? ImageAddress : OneAllocation ? ImageAddress + 0x7654'3000 : 0xFFFF'8000'0000'0000;
    size_t End = Tags.size();
    for (size_t I = 0; I < Tags.size(); ++I) {
      if (Tags[I].d_tag == Format::TableTag && Tags[I].d_val == TableMark) {
        Tags[I].d_val = static_cast<decltype(Tags[I].d_val)>(reinterpret_cast<uint64_t>(Table) - Base);
      }
      if (Tags[I].d_tag == DT_NULL && End == Tags.size()) End = I + 1;
    }
    std::memcpy(static_cast<void*>(Dynamic), Tags.data(), Tags.size() * sizeof(Dyn));
    ASAN_POISON_MEMORY_REGION(Dynamic + End, (Tags.size() - End) * sizeof(Dyn));
  }
  ~RelocationLayout() {
    ASAN_UNPOISON_MEMORY_REGION(Dynamic, DynamicCount * sizeof(Dyn));
    if constexpr (OneAllocation) ASAN_UNPOISON_MEMORY_REGION(Table + TableSize, ImageOffset - TableSize);
  }

  // The address that an image offset names (see FromDynamic).
  uint64_t Address(uint64_t Offset) const {
    if (Offset >= FromBase - 0x1000) return Base + (Offset - FromBase);
    if (Offset >= FromDynamic - 0x1000) return reinterpret_cast<uint64_t>(Dynamic) + (Offset - FromDynamic);
    return reinterpret_cast<uint64_t>(Image) + Offset;
  }
  // Writes the r_offset fields of the table's entries, one EntrySize apart,
  // as offsets from Base of the image offsets given, one for each entry in
  // order (an entry's own field is too narrow for REL to hold the marks).
  void PlaceOffsets(size_t EntrySize, const std::vector<uint64_t>& Offsets) {
    size_t Index = 0;
    for (size_t At = 0; At + sizeof(Entry) <= TableSize && Index < Offsets.size(); At += EntrySize, ++Index) {
      const auto Offset = static_cast<decltype(Entry::r_offset)>(Address(Offsets[Index]) - Base);
      std::memcpy(Table + At, &Offset, sizeof Offset);
    }
  }
  // The bytes the routine may be judged by: the image and the table, and the
  // dynamic array up to its first DT_NULL.
  std::vector<uint8_t> Snapshot() const {
    std::vector<uint8_t> Bytes(Image, Image + ImageSize);
    Bytes.insert(Bytes.end(), Table, Table + TableSize);
    size_t End = 0;
    while (End < DynamicCount && Dynamic[End].d_tag != DT_NULL) ++End;
    const auto* Tags = reinterpret_cast<const uint8_t*>(Dynamic);
    Bytes.insert(Bytes.end(), Tags, Tags + (End + (End < DynamicCount)) * sizeof(Dyn));
    return Bytes;
  }
};

// Appends one entry to Table. A REL entry has no field for the addend: the
// caller puts it at the place (see PutAddend).
template <typename Format>
void AppendEntry(std::vector<uint8_t>& Table, uint64_t Offset, uint64_t Info, int64_t Addend,
                 size_t EntrySize = sizeof(typename Format::Entry), uint8_t Padding = 0) {
  typename Format::Entry Entry{};
  Entry.r_offset = static_cast<decltype(Entry.r_offset)>(Offset);
  Entry.r_info = static_cast<decltype(Entry.r_info)>(Info);
  if constexpr (!Format::AddendAtPlace) Entry.r_addend = Addend;
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&Entry);
  Table.insert(Table.end(), Bytes, Bytes + sizeof Entry);
  Table.insert(Table.end(), EntrySize - sizeof Entry, Padding);
}

// For REL: writes the addend into the word at the place an entry names.
template <typename Format>
void PutAddend(uint8_t* At, int64_t Addend) {
  const auto Word = static_cast<typename Format::Word>(Addend);
  std::memcpy(At, &Word, sizeof Word);
}
