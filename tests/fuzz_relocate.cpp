// Builds a dynamic array and a relocation table from the input and checks that
// RelocateImage returns EFI_SUCCESS or EFI_LOAD_ERROR as the array deserves,
// reads nothing outside the tables (AddressSanitizer, exact allocations),
// writes nothing on EFI_LOAD_ERROR and otherwise only the words that whole
// entries of the relative type name, for every machine's type and both
// formats: RELA, and REL with its addend at the place and its places bounded
// by the dynamic array.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/fuzz_input.h"
#include "tests/relocation_fixture.h"

namespace {

constexpr size_t ImageBytes = 512;

template <typename Format, uint32_t Relative, uint32_t Other>
void Run(FuzzInput& In) {
  using Layout = RelocationLayout<Format>;
  constexpr bool Rel = Format::AddendAtPlace;
  constexpr int64_t E = sizeof(typename Format::Entry);  // 24 for RELA, 8 for REL
  constexpr size_t WordSize = sizeof(typename Format::Word);
  constexpr unsigned SymbolShift = Rel ? 8 : 32;
  constexpr uint64_t FromDynamic = Layout::FromDynamic;

  const int64_t EntrySizes[] = {E, E + 8, E + 4, 2 * E, E - 8, E / 3, 0, -E, In.Take<int8_t>()};
  const int64_t EntrySize = EntrySizes[In.Pick(9)];
  const bool HasTable = In.Pick(4) != 0;
  const bool HasEntrySize = In.Pick(4) != 0;
  const size_t Count = In.Pick(9);
  const int64_t Totals[] = {static_cast<int64_t>(Count) * EntrySize,
                            static_cast<int64_t>(Count) * EntrySize + 1 + static_cast<int64_t>(In.Pick(E - 1)), 0,
                            -static_cast<int64_t>(In.Take<uint16_t>()) - 1, static_cast<int64_t>(In.Pick(256))};
  const bool HasTotal = In.Pick(5) != 0;
  const int64_t TotalSize = HasTotal ? Totals[In.Pick(5)] : 0;

  // The table holds what the walk may read: TotalSize bytes when that is positive.
  struct Named {
    uint64_t Offset;  // image offset, as RelocationLayout::Address takes it
    int64_t Addend;   // REL: put at the place
    bool Whole;       // a whole entry of the relative type, so one that is applied or judged
  };
  std::vector<uint8_t> Table;
  std::vector<Named> Entries;
  std::vector<uint64_t> Offsets;  // of every entry, in order
  const size_t TableBytes = TotalSize > 0 && TotalSize <= 4096 ? static_cast<size_t>(TotalSize) : 0;
  const size_t Stride = EntrySize >= E ? static_cast<size_t>(EntrySize) : static_cast<size_t>(E);
  while (Table.size() < TableBytes) {
    const bool Whole = Table.size() + Stride <= TableBytes;  // a cut-off last entry is never applied
    const uint64_t Infos[] = {Relative, 0, Other, uint64_t{Relative} << SymbolShift,
                              In.Take<uint64_t>() << SymbolShift | Relative, In.Take<uint64_t>()};
    uint64_t Offset = In.Take<uint16_t>() % (ImageBytes - WordSize + 1);
    // REL: now and then a place outside the image, which refuses the table.
    if (Rel && In.Pick(16) == 0) {
      const uint64_t Outside[] = {FromDynamic, FromDynamic - 1, FromDynamic + 256, Layout::FromBase - 4,
                                  Layout::FromBase - 1};
      Offset = Outside[In.Pick(5)];
    }
    const uint64_t Info = Infos[In.Pick(6)];
    const int64_t Addend = In.Take<int64_t>();
    AppendEntry<Format>(Table, Offset, Info, Addend, Stride, In.Take<uint8_t>());
    Offsets.push_back(Offset);
    const bool RelativeEntry = (Rel ? static_cast<uint8_t>(Info) : static_cast<uint32_t>(Info)) == Relative;
    if (RelativeEntry) Entries.push_back({Offset, Addend, Whole});
  }
  Table.resize(TableBytes);

  // Decoy occurrences first, then the ones that count, then DT_NULL and
  // entries that must never be read.
  using Dyn = typename Format::Dyn;
  using TagType = decltype(Dyn::d_tag);
  using ValueType = decltype(Dyn::d_val);
  std::vector<Dyn> Dynamic;
  const size_t Decoys = In.Pick(4);
  for (size_t I = 0; I < Decoys; ++I) {
    const int64_t Tags[] = {HasTotal ? Format::TotalSizeTag : 6, HasTable ? Format::TableTag : 4,
                            HasEntrySize ? Format::EntrySizeTag : 5, 0x6FFFFFFB,
                            Rel ? DT_RELA : DT_REL,  // the other format's table
                            Format::TableTag | (Rel ? 1ll << 24 : 1ll << 32)};
    Dynamic.push_back({static_cast<TagType>(Tags[In.Pick(6)]), static_cast<ValueType>(In.Take<uint64_t>())});
  }
  if (HasTable) Dynamic.push_back({static_cast<TagType>(Format::TableTag), static_cast<ValueType>(Layout::TableMark)});
  if (HasEntrySize) Dynamic.push_back({static_cast<TagType>(Format::EntrySizeTag), static_cast<ValueType>(EntrySize)});
  if (HasTotal) Dynamic.push_back({static_cast<TagType>(Format::TotalSizeTag), static_cast<ValueType>(TotalSize)});
  Dynamic.push_back({DT_NULL, 0});
  Dynamic.push_back({static_cast<TagType>(Format::TableTag), 0});
  Dynamic.push_back({static_cast<TagType>(Format::EntrySizeTag), 0});

  Layout L(ImageBytes, Dynamic, Table, In.Pick(2) == 1);
  const auto Image = reinterpret_cast<uint64_t>(L.Image);
  auto Inside = [&](uint64_t Offset) {
    const uint64_t At = L.Address(Offset);
    return At >= Image && At + WordSize <= Image + ImageBytes;
  };
  if constexpr (Rel) {
    for (const Named& Entry : Entries) {
      if (Inside(Entry.Offset)) PutAddend<Format>(reinterpret_cast<uint8_t*>(L.Address(Entry.Offset)), Entry.Addend);
    }
  }
  L.PlaceOffsets(Stride, Offsets);
  const std::vector<uint8_t> Before = L.Snapshot();

  const EFI_STATUS Status = RelocateWith<Format, Relative>(static_cast<typename Format::Address>(L.Base), L.Dynamic);

  const int64_t Effective = HasEntrySize ? EntrySize : 0;
  // Inconsistent: one of the table and its entry size alone, a negative entry
  // size, or entries too short for a positive total. A total that ends inside
  // an entry is not refused: that last part is no entry and stays unread.
  // REL also refuses a whole entry of the relative type whose place is not
  // in front of the dynamic array.
  bool Refused = (HasTable != (Effective != 0)) || (HasTable && (Effective < 0 || (TotalSize > 0 && Effective < E)));
  const bool Walked = HasTable && !Refused && TotalSize > 0;
  for (const Named& Entry : Entries) Refused |= Rel && Walked && Entry.Whole && !Inside(Entry.Offset);
  if (Status != (Refused ? EFI_LOAD_ERROR : EFI_SUCCESS)) {
    std::fprintf(stderr, "status 0x%llx for a %s array\n", static_cast<unsigned long long>(Status),
                 Refused ? "refused" : "accepted");
    std::abort();
  }
  const std::vector<uint8_t> After = L.Snapshot();
  for (size_t I = 0; I < After.size(); ++I) {
    if (After[I] == Before[I]) continue;
    bool Applied = false;
    for (const Named& Entry : Entries) {
      const uint64_t At = L.Address(Entry.Offset) - Image;
      Applied |= !Refused && Entry.Whole && I < ImageBytes && I >= At && I < At + WordSize;
    }
    if (!Applied) {
      std::fprintf(stderr, "byte %zu written but named by no applied entry\n", I);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput In(Data, Size);
  // Any machine's relative type; another machine's is just another type.
  void (*const Machines[])(FuzzInput&) = {
      &Run<Rela64, R_AARCH64_RELATIVE, R_X86_64_RELATIVE>, &Run<Rela64, R_X86_64_RELATIVE, R_RISCV_RELATIVE>,
      &Run<Rela64, R_RISCV_RELATIVE, R_AARCH64_RELATIVE>,  &Run<Rel32, R_ARM_RELATIVE, R_386_RELATIVE>,
      &Run<Rel32, R_386_RELATIVE, R_ARM_RELATIVE>,
  };
  Machines[In.Pick(5)](In);
  return 0;
}
