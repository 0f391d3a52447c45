#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/relocation_fixture.h"

namespace {

constexpr int64_t DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_STRSZ = 10, DT_SYMENT = 11, DT_SYMBOLIC = 16;
constexpr uint64_t R_AARCH64_NONE = 0, R_AARCH64_ABS64 = 257, R_AARCH64_GLOB_DAT = 1025,
                   R_AARCH64_JUMP_SLOT = 1026;
constexpr size_t ImageBytes = 256;

// A dynamic array entry of either format; narrowed to the format's when laid out.
struct Tag {
  int64_t Name;
  uint64_t Value;
};

struct TableEntry {
  uint64_t Offset;  // into the image buffer (or RelocationLayout::FromDynamic-relative)
  uint64_t Info;
  int64_t Addend;   // REL: the word at the place before relocation
};

// A word the routine must write: the base added Bases times to Addend.
struct Patch {
  uint64_t Offset;
  int64_t Addend;
  unsigned Bases = 1;
};

struct RelocationCase {
  std::string Name;
  std::vector<Tag> Dynamic;
  std::vector<TableEntry> Entries;
  size_t EntrySize;  // layout of the table; the dynamic array says what it says
  EFI_STATUS Expected;
  std::vector<Patch> Patched;
  size_t TableExtra = 0;  // bytes of table beyond the entries (a total that ends mid-entry)
};

// Test names carry the case; keep gtest from dumping its bytes.
void PrintTo(const RelocationCase& Case, std::ostream* Out) { *Out << Case.Name; }

// The cases for one machine, in its format: R is its relative type, Other
// another machine's, which must be passed over like any type that is not R.
template <typename Format>
std::vector<RelocationCase> Cases(uint64_t R, uint64_t Other) {
  using Layout = RelocationLayout<Format>;
  constexpr uint64_t T = Layout::TableMark;
  constexpr bool Rel = Format::AddendAtPlace;
  constexpr uint64_t E = sizeof(typename Format::Entry);  // 24 for RELA, 8 for REL
  constexpr int64_t Table = Format::TableTag, Total = Format::TotalSizeTag, Size = Format::EntrySizeTag;
  constexpr unsigned SymbolShift = Rel ? 8 : 32;           // where r_info's symbol index begins
  constexpr int64_t AboveTag = Rel ? 1ll << 24 : 1ll << 32;  // a bit above every tag's number
  // The other format's tags, which this machine's routine must pass over.
  constexpr int64_t OtherTable = Rel ? DT_RELA : DT_REL, OtherTotal = Rel ? DT_RELASZ : DT_RELSZ,
                    OtherSize = Rel ? DT_RELAENT : DT_RELENT;
  const std::vector<TableEntry> Two = {{8, R, 0x40}, {32, R, 0x80}};
  const std::vector<Patch> BothOfTwo = {{8, 0x40}, {32, 0x80}};
  const std::vector<Tag> Linker = {{DT_SYMBOLIC, 0}, {DT_HASH, 0x900}, {DT_STRTAB, 0x940},
                                   {DT_SYMTAB, 0x960}, {DT_STRSZ, 1},    {DT_SYMENT, Rel ? 16u : 24u}};
  auto With = [&](std::vector<Tag> Tags) {
    std::vector<Tag> All = Linker;
    All.insert(All.end(), Tags.begin(), Tags.end());
    All.push_back({DT_NULL, 0});
    return All;
  };
  std::vector<RelocationCase> All = {
      {"NoRelocationTags", With({}), Two, E, EFI_SUCCESS, {}},
      {"TotalSizeAlone", With({{Total, 2 * E}}), Two, E, EFI_SUCCESS, {}},
      {"TableWithoutEntrySize", With({{Table, T}, {Total, 2 * E}}), Two, E, EFI_LOAD_ERROR, {}},
      {"EntrySizeWithoutTable", With({{Size, E}, {Total, 2 * E}}), Two, E, EFI_LOAD_ERROR, {}},
      {"LaterEntrySizeZero", With({{Table, T}, {Total, 2 * E}, {Size, E}, {Size, 0}}), Two, E, EFI_LOAD_ERROR, {}},
      {"NoTotalSize", With({{Table, T}, {Size, E}}), Two, E, EFI_SUCCESS, {}},
      {"Applied", With({{Table, T}, {Total, 2 * E}, {Size, E}}), Two, E, EFI_SUCCESS, BothOfTwo},
      {"LastOccurrenceCounts",
       With({{Total, E}, {Table, 0x5000}, {Size, E + 8}, {Table, T}, {Size, E}, {Total, 2 * E}}), Two, E,
       EFI_SUCCESS, BothOfTwo},
      {"MixedTypes", With({{Table, T}, {Total, 6 * E}, {Size, E}}),
       {{0, R, 0x10}, {16, R_AARCH64_NONE, 0x20}, {24, R_AARCH64_GLOB_DAT, 0x30}, {40, R, -8},
        {48, R_AARCH64_ABS64, 0x50}, {72, Other, 0x60}},
       E, EFI_SUCCESS, {{0, 0x10}, {40, -8}}},
      {"JumpSlotPassedOver", With({{Table, T}, {Total, E}, {Size, E}}), {{8, R_AARCH64_JUMP_SLOT, 0x10}}, E,
       EFI_SUCCESS, {}},
      {"TypeOnlyInSymbolBits", With({{Table, T}, {Total, E}, {Size, E}}), {{8, R << SymbolShift, 0x10}}, E,
       EFI_SUCCESS, {}},
      // The type is the whole field below the symbol index: with its top bit set it is another type.
      {"TypeTopBitSet", With({{Table, T}, {Total, E}, {Size, E}}), {{8, 1ull << (SymbolShift - 1) | R, 0x10}}, E,
       EFI_SUCCESS, {}},
      {"SymbolIndexSet", With({{Table, T}, {Total, E}, {Size, E}}), {{8, 7ull << SymbolShift | R, 0x10}}, E,
       EFI_SUCCESS, {{8, 0x10}}},
      {"NegativeAddend", With({{Table, T}, {Total, E}, {Size, E}}), {{64, R, -0x1000}}, E, EFI_SUCCESS,
       {{64, -0x1000}}},
      {"UnalignedWord", With({{Table, T}, {Total, E}, {Size, E}}), {{13, R, 0x77}}, E, EFI_SUCCESS, {{13, 0x77}}},
      {"EntrySizeLarger", With({{Table, T}, {Total, 3 * (E + 8)}, {Size, E + 8}}),
       {{0, R, 1}, {16, R, 2}, {128, R, 3}}, E + 8, EFI_SUCCESS, {{0, 1}, {16, 2}, {128, 3}}},
      {"EntrySizeOdd", With({{Table, T}, {Total, 3 * (E + 4)}, {Size, E + 4}}),
       {{0, R, 1}, {16, R, 2}, {128, R, 3}}, E + 4, EFI_SUCCESS, {{0, 1}, {16, 2}, {128, 3}}},
      {"TagsAfterNull", {{DT_SYMBOLIC, 0}, {DT_NULL, 0}, {Table, T}, {Total, 2 * E}, {Size, E}}, Two, E,
       EFI_SUCCESS, {}},
      {"TagComparedWhole", With({{Table | AboveTag, T}, {Total, 2 * E}, {Size, E}}), Two, E, EFI_LOAD_ERROR, {}},
      {"OtherFormatsTags", With({{OtherTable, T}, {OtherTotal, 2 * E}, {OtherSize, E}}), Two, E, EFI_SUCCESS, {}},
      {"TotalSizeZero", With({{Table, T}, {Total, 0}, {Size, E}}), Two, E, EFI_SUCCESS, {}},
      {"TotalSizeNegative", With({{Table, T}, {Total, static_cast<uint64_t>(-2 * static_cast<int64_t>(E))}, {Size, E}}),
       Two, E, EFI_SUCCESS, {}},
      // Malformed arrays: refused before anything is written.
      {"EntrySizeTooShort", With({{Table, T}, {Total, 2 * E}, {Size, E - 4}}), Two, E, EFI_LOAD_ERROR, {}},
      {"EntrySizeNegative", With({{Table, T}, {Total, 2 * E}, {Size, static_cast<uint64_t>(-static_cast<int64_t>(E))}}),
       Two, E, EFI_LOAD_ERROR, {}},
      // A negative entry size is refused even with nothing to apply: with a
      // total of 0, a walk bounded by "total >= entry size" would never end.
      {"EntrySizeNegativeTotalZero",
       With({{Table, T}, {Total, 0}, {Size, static_cast<uint64_t>(-static_cast<int64_t>(E))}}), Two, E,
       EFI_LOAD_ERROR, {}},
      {"ShortEntryButNothingToApply", With({{Table, T}, {Total, 0}, {Size, E / 2}}), Two, E, EFI_SUCCESS, {}},
      // Whole entries only: the half entry that ends the table is no entry and
      // is not read (the table's allocation ends there).
      {"TotalNotAMultiple", With({{Table, T}, {Total, 2 * E + E / 2}, {Size, E}}), Two, E, EFI_SUCCESS, BothOfTwo,
       E / 2},
      // The array ends at its first entry: what follows is poisoned, so a walk
      // that looks past DT_NULL fails here, not only in the fuzzer.
      {"NullFirst", {{DT_NULL, 0}, {Table, T}, {Total, 2 * E}, {Size, E}}, Two, E, EFI_SUCCESS, {}},
  };
  if constexpr (Rel) {
    constexpr uint64_t Dynamic = Layout::FromDynamic;
    const std::vector<RelocationCase> RelOnly = {
        // The addend is the word at the place: a place named twice has the
        // base added twice.
        {"SamePlaceTwice", With({{Table, T}, {Total, 2 * E}, {Size, E}}), {{8, R, 0x40}, {8, R, 0x40}}, E,
         EFI_SUCCESS, {{8, 0x40, 2}}},
        {"AddendZeroAtPlace", With({{Table, T}, {Total, E}, {Size, E}}), {{20, R, 0}}, E, EFI_SUCCESS, {{20, 0}}},
        // The last word in front of the dynamic array is the image's.
        {"PlaceLastWord", With({{Table, T}, {Total, E}, {Size, E}}), {{Dynamic - 4, R, 0x40}}, E, EFI_SUCCESS,
         {{Dynamic - 4, 0x40}}},
        // Places outside the image refuse the whole table, the good entry
        // in front of them included.
        {"PlaceAtDynamicArray", With({{Table, T}, {Total, 2 * E}, {Size, E}}), {{8, R, 0x40}, {Dynamic, R, 0x40}}, E,
         EFI_LOAD_ERROR, {}},
        {"PlaceAcrossDynamicArray", With({{Table, T}, {Total, 2 * E}, {Size, E}}),
         {{8, R, 0x40}, {Dynamic - 3, R, 0x40}}, E, EFI_LOAD_ERROR, {}},
        {"PlaceBeyondImage", With({{Table, T}, {Total, 2 * E}, {Size, E}}), {{8, R, 0x40}, {Dynamic + 64, R, 0x40}},
         E, EFI_LOAD_ERROR, {}},
        {"PlaceBelowBase", With({{Table, T}, {Total, 2 * E}, {Size, E}}), {{8, R, 0x40}, {Layout::FromBase - 4, R, 0x40}},
         E, EFI_LOAD_ERROR, {}},
        // Only entries of the relative type are applied, and so only theirs are judged.
        {"OtherTypeOutsidePassedOver", With({{Table, T}, {Total, 2 * E}, {Size, E}}),
         {{8, R, 0x40}, {Dynamic + 64, Other, 0x40}}, E, EFI_SUCCESS, {{8, 0x40}}},
        // Past the total, an entry is no entry, wherever it points.
        {"PlaceOutsideBeyondTotal", With({{Table, T}, {Total, E}, {Size, E}}), {{8, R, 0x40}, {Dynamic, R, 0x40}}, E,
         EFI_SUCCESS, {{8, 0x40}}},
    };
    All.insert(All.end(), RelOnly.begin(), RelOnly.end());
  }
  return All;
}

// Lays the case out for Format, runs the routine and compares every byte it may touch.
template <typename Format, uint32_t R>
void Check(const RelocationCase& Case, bool HighBase) {
  using Layout = RelocationLayout<Format>;
  using Word = typename Format::Word;
  std::vector<uint8_t> TableBytes;
  for (const TableEntry& Entry : Case.Entries) {
    AppendEntry<Format>(TableBytes, Entry.Offset, Entry.Info, Entry.Addend, Case.EntrySize, 0xEE);
  }
  TableBytes.insert(TableBytes.end(), Case.TableExtra, 0);
  std::vector<typename Format::Dyn> Tags;
  for (const Tag& T : Case.Dynamic) {
    Tags.push_back({static_cast<decltype(Tags[0].d_tag)>(T.Name), static_cast<decltype(Tags[0].d_val)>(T.Value)});
  }
  Layout L(ImageBytes, Tags, TableBytes, HighBase);
  if constexpr (Format::AddendAtPlace) {
    for (const TableEntry& Entry : Case.Entries) {
      const uint64_t At = L.Address(Entry.Offset);
      if (At >= reinterpret_cast<uint64_t>(L.Image) && At + sizeof(Word) <= reinterpret_cast<uint64_t>(L.Image) + ImageBytes) {
        PutAddend<Format>(reinterpret_cast<uint8_t*>(At), Entry.Addend);
      }
    }
  }
  std::vector<uint64_t> Offsets;
  for (const TableEntry& Entry : Case.Entries) Offsets.push_back(Entry.Offset);
  L.PlaceOffsets(Case.EntrySize, Offsets);

  const std::vector<uint8_t> Before = L.Snapshot();
  std::vector<uint8_t> Expected(L.Image, L.Image + ImageBytes);
  for (const Patch& P : Case.Patched) {
    const auto Value = static_cast<Word>(L.Base * P.Bases + static_cast<uint64_t>(P.Addend));
    std::memcpy(Expected.data() + (L.Address(P.Offset) - reinterpret_cast<uint64_t>(L.Image)), &Value, sizeof Value);
  }
  Expected.insert(Expected.end(), Before.begin() + ImageBytes, Before.end());

  EXPECT_EQ((RelocateWith<Format, R>(static_cast<typename Format::Address>(L.Base), L.Dynamic)), Case.Expected);
  const std::vector<uint8_t> After = L.Snapshot();
  ASSERT_EQ(After.size(), Expected.size());
  for (size_t I = 0; I < After.size(); ++I) {
    ASSERT_EQ(After[I], Expected[I]) << (I < ImageBytes ? "image" : "table or dynamic array") << " byte " << I;
  }
}

struct Machine {
  const char* Name;
  std::vector<RelocationCase> (*Cases)();
  void (*Check)(const RelocationCase&, bool HighBase);
};
template <typename Format, uint32_t R, uint32_t Other>
std::vector<RelocationCase> CasesFor() {
  return Cases<Format>(R, Other);
}
template <typename Format, uint32_t R, uint32_t Other>
constexpr Machine MachineOf(const char* Name) {
  return {Name, &CasesFor<Format, R, Other>, &Check<Format, R>};
}
const Machine Machines[] = {
    MachineOf<Rela64, R_AARCH64_RELATIVE, R_X86_64_RELATIVE>(""),
    MachineOf<Rela64, R_X86_64_RELATIVE, R_AARCH64_RELATIVE>("_x86_64"),
    // RISC-V's entries go through the byte-by-byte path; x86-64's type is another type there.
    MachineOf<Rela64, R_RISCV_RELATIVE, R_X86_64_RELATIVE>("_riscv64"),
    // i386's relative type is x86-64's number, in the other format.
    MachineOf<Rel32, R_ARM_RELATIVE, R_386_RELATIVE>("_arm"),
    MachineOf<Rel32, R_386_RELATIVE, R_ARM_RELATIVE>("_ia32"),
};
void PrintTo(const Machine& M, std::ostream* Out) { *Out << (*M.Name ? M.Name + 1 : "aarch64"); }

std::vector<std::tuple<RelocationCase, Machine>> AllCases() {
  std::vector<std::tuple<RelocationCase, Machine>> All;
  for (const Machine& M : Machines) {
    for (const RelocationCase& Case : M.Cases()) All.emplace_back(Case, M);
  }
  return All;
}

class Relocation : public testing::TestWithParam<std::tuple<std::tuple<RelocationCase, Machine>, bool>> {};

TEST_P(Relocation, PatchesExactlyTheRelativeEntries) {
  const auto& [CaseAndMachine, HighBase] = GetParam();
  const auto& [Case, M] = CaseAndMachine;
  M.Check(Case, HighBase);
}

std::string CaseName(const testing::TestParamInfo<Relocation::ParamType>& Info) {
  const RelocationCase& Case = std::get<0>(std::get<0>(Info.param));
  const Machine& M = std::get<1>(std::get<0>(Info.param));
  return Case.Name + M.Name + (std::get<1>(Info.param) ? "_HighBase" : "");
}
INSTANTIATE_TEST_SUITE_P(Cases, Relocation, testing::Combine(testing::ValuesIn(AllCases()), testing::Bool()),
                         CaseName);

}  // namespace
