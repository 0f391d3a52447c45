// Builds a dynamic array and a relocation table from the input and checks that
// RelocateImage returns EFI_SUCCESS or EFI_LOAD_ERROR as the array deserves,
// reads nothing outside the tables (AddressSanitizer, exact allocations),
// writes nothing on EFI_LOAD_ERROR and otherwise only the words that whole
// entries of the relative type name, for either machine's type.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/fuzz_input.h"
#include "tests/relocation_fixture.h"

namespace {
constexpr size_t ImageBytes = 512;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput In(Data, Size);
  // Any machine's relative type; another machine's is just another type.
  const uint32_t Machines[] = {R_AARCH64_RELATIVE, R_X86_64_RELATIVE, R_RISCV_RELATIVE};
  const size_t Machine = In.Pick(3);
  const uint64_t Relative = Machines[Machine];
  const uint64_t Other = Machines[(Machine + 1) % 3];
  const int64_t EntrySizes[] = {24, 32, 28, 48, 16, 8, 0, -24, In.Take<int8_t>()};
  const int64_t EntrySize = EntrySizes[In.Pick(9)];
  const bool HasRela = In.Pick(4) != 0;
  const bool HasEntrySize = In.Pick(4) != 0;
  const size_t Count = In.Pick(9);
  const int64_t Totals[] = {static_cast<int64_t>(Count) * EntrySize,
                            static_cast<int64_t>(Count) * EntrySize + 1 + static_cast<int64_t>(In.Pick(23)), 0, -static_cast<int64_t>(In.Take<uint16_t>()) - 1,
                            static_cast<int64_t>(In.Pick(256))};
  const bool HasTotal = In.Pick(5) != 0;
  const int64_t TotalSize = HasTotal ? Totals[In.Pick(5)] : 0;

  // The table holds what the walk may read: TotalSize bytes when that is positive.
  std::vector<uint8_t> Table;
  std::vector<size_t> Named;  // image offsets named by entries of the relative type
  const size_t TableBytes = TotalSize > 0 && TotalSize <= 4096 ? static_cast<size_t>(TotalSize) : 0;
  const size_t Stride = EntrySize >= 24 ? static_cast<size_t>(EntrySize) : 24;
  while (Table.size() < TableBytes) {
    const bool Whole = Table.size() + Stride <= TableBytes;  // a cut-off last entry is never applied
    const uint64_t Infos[] = {Relative, 0, Other, Relative << 32, In.Take<uint64_t>() << 32 | Relative,
                              In.Take<uint64_t>()};
    const uint64_t Offset = In.Take<uint16_t>() % (ImageBytes - 7);
    const uint64_t Info = Infos[In.Pick(6)];
    AppendRela(Table, Offset, Info, In.Take<int64_t>(), Stride, In.Take<uint8_t>());
    if (static_cast<uint32_t>(Info) == Relative && Whole) Named.push_back(Offset);
  }
  Table.resize(TableBytes);

  // Decoy occurrences first, then the ones that count, then DT_NULL and
  // entries that must never be read.
  std::vector<Elf64_Dyn> Dynamic;
  const size_t Decoys = In.Pick(4);
  for (size_t I = 0; I < Decoys; ++I) {
    const int64_t Tags[] = {HasTotal ? DT_RELASZ : 6, HasRela ? DT_RELA : 4, HasEntrySize ? DT_RELAENT : 5, 0x6FFFFFFB,
                            DT_RELA | 1ll << 32};
    Dynamic.push_back({Tags[In.Pick(5)], In.Take<uint64_t>()});
  }
  if (HasRela) Dynamic.push_back({DT_RELA, RelocationLayout::TableMark});
  if (HasEntrySize) Dynamic.push_back({DT_RELAENT, static_cast<uint64_t>(EntrySize)});
  if (HasTotal) Dynamic.push_back({DT_RELASZ, static_cast<uint64_t>(TotalSize)});
  Dynamic.push_back({DT_NULL, 0});
  Dynamic.push_back({DT_RELA, 0});
  Dynamic.push_back({DT_RELAENT, 0});

  RelocationLayout Layout(ImageBytes, Dynamic, Table, In.Pick(2) == 1);
  Layout.PlaceOffsets(Stride);
  const std::vector<uint8_t> Before(Layout.Image.get(), Layout.Image.get() + ImageBytes);

  EFI_STATUS (*const Relocate[])(uint64_t, const Elf64_Dyn*) = {
      &RelocateWith<R_AARCH64_RELATIVE>, &RelocateWith<R_X86_64_RELATIVE>, &RelocateWith<R_RISCV_RELATIVE>};
  const EFI_STATUS Status = Relocate[Machine](Layout.Base, Layout.Dynamic.get());

  const int64_t Effective = HasEntrySize ? EntrySize : 0;
  // Inconsistent: one of DT_RELA and DT_RELAENT alone, a negative entry size,
  // or entries too short for a positive total. A total that ends inside an
  // entry is not refused: that last part is no entry and stays unread.
  const bool Refused = (HasRela != (Effective != 0)) ||
                       (HasRela && (Effective < 0 || (TotalSize > 0 && Effective < 24)));
  if (Status != (Refused ? EFI_LOAD_ERROR : EFI_SUCCESS)) {
    std::fprintf(stderr, "status 0x%llx for a %s array\n", static_cast<unsigned long long>(Status),
                 Refused ? "refused" : "accepted");
    std::abort();
  }
  for (size_t I = 0; I < ImageBytes; ++I) {
    if (Layout.Image[I] == Before[I]) continue;
    bool Applied = false;
    for (size_t Offset : Named) Applied |= !Refused && I >= Offset && I < Offset + 8;
    if (!Applied) {
      std::fprintf(stderr, "image byte %zu written but named by no applied entry\n", I);
      std::abort();
    }
  }
  return 0;
}
