#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "tests/relocation_fixture.h"

namespace {

constexpr uint64_t T = RelocationLayout::TableMark;
constexpr int64_t DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_STRSZ = 10, DT_SYMENT = 11, DT_SYMBOLIC = 16;
constexpr uint64_t R_AARCH64_NONE = 0, R_AARCH64_ABS64 = 257, R_AARCH64_GLOB_DAT = 1025,
                   R_AARCH64_JUMP_SLOT = 1026;
constexpr size_t ImageBytes = 256;

struct Rela {
  size_t Offset;  // into the image buffer
  uint64_t Info;
  int64_t Addend;
};

struct RelocationCase {
  std::string Name;
  std::vector<Elf64_Dyn> Dynamic;
  std::vector<Rela> Entries;
  size_t EntrySize = 24;       // layout of the table; the dynamic array says what it says
  EFI_STATUS Expected;
  std::map<size_t, int64_t> Patched;  // image offset -> addend whose base-relative value lands there
  size_t TableExtra = 0;       // bytes of table beyond the entries (a total that ends mid-entry)
};

// Test names carry the case; keep gtest from dumping its bytes.
void PrintTo(const RelocationCase& Case, std::ostream* Out) { *Out << Case.Name; }

// The cases for one machine: R is its relative type, Other the other
// machine's, which must be passed over like any type that is not R.
std::vector<RelocationCase> Cases(uint64_t R, uint64_t Other) {
  const std::vector<Rela> Two = {{8, R, 0x40}, {32, R, 0x80}};
  const std::map<size_t, int64_t> BothOfTwo = {{8, 0x40}, {32, 0x80}};
  const std::vector<Elf64_Dyn> Linker = {{DT_SYMBOLIC, 0}, {DT_HASH, 0x900}, {DT_STRTAB, 0x940},
                                         {DT_SYMTAB, 0x960}, {DT_STRSZ, 1},    {DT_SYMENT, 24}};
  auto With = [&](std::vector<Elf64_Dyn> Tags) {
    std::vector<Elf64_Dyn> All = Linker;
    All.insert(All.end(), Tags.begin(), Tags.end());
    All.push_back({DT_NULL, 0});
    return All;
  };
  return {
      {"NoRelocationTags", With({}), Two, 24, EFI_SUCCESS, {}},
      {"RelaszAlone", With({{DT_RELASZ, 48}}), Two, 24, EFI_SUCCESS, {}},
      {"RelaWithoutRelaent", With({{DT_RELA, T}, {DT_RELASZ, 48}}), Two, 24, EFI_LOAD_ERROR, {}},
      {"RelaentWithoutRela", With({{DT_RELAENT, 24}, {DT_RELASZ, 48}}), Two, 24, EFI_LOAD_ERROR, {}},
      {"LaterRelaentZero", With({{DT_RELA, T}, {DT_RELASZ, 48}, {DT_RELAENT, 24}, {DT_RELAENT, 0}}), Two, 24,
       EFI_LOAD_ERROR, {}},
      {"NoRelasz", With({{DT_RELA, T}, {DT_RELAENT, 24}}), Two, 24, EFI_SUCCESS, {}},
      {"Applied", With({{DT_RELA, T}, {DT_RELASZ, 48}, {DT_RELAENT, 24}}), Two, 24, EFI_SUCCESS, BothOfTwo},
      {"LastOccurrenceCounts",
       With({{DT_RELASZ, 24}, {DT_RELA, 0x5000}, {DT_RELAENT, 32}, {DT_RELA, T}, {DT_RELAENT, 24}, {DT_RELASZ, 48}}),
       Two, 24, EFI_SUCCESS, BothOfTwo},
      {"MixedTypes", With({{DT_RELA, T}, {DT_RELASZ, 6 * 24}, {DT_RELAENT, 24}}),
       {{0, R, 0x10}, {16, R_AARCH64_NONE, 0x20}, {24, R_AARCH64_GLOB_DAT, 0x30}, {40, R, -8},
        {48, R_AARCH64_ABS64, 0x50}, {72, Other, 0x60}},
       24, EFI_SUCCESS, {{0, 0x10}, {40, -8}}},
      {"JumpSlotPassedOver", With({{DT_RELA, T}, {DT_RELASZ, 24}, {DT_RELAENT, 24}}),
       {{8, R_AARCH64_JUMP_SLOT, 0x10}}, 24, EFI_SUCCESS, {}},
      {"TypeOnlyInHighBits", With({{DT_RELA, T}, {DT_RELASZ, 24}, {DT_RELAENT, 24}}), {{8, R << 32, 0x10}},
       24, EFI_SUCCESS, {}},
      {"SymbolIndexInHighBits", With({{DT_RELA, T}, {DT_RELASZ, 24}, {DT_RELAENT, 24}}),
       {{8, 7ull << 32 | R, 0x10}}, 24, EFI_SUCCESS, {{8, 0x10}}},
      {"NegativeAddend", With({{DT_RELA, T}, {DT_RELASZ, 24}, {DT_RELAENT, 24}}), {{64, R, -0x1000}}, 24,
       EFI_SUCCESS, {{64, -0x1000}}},
      {"UnalignedWord", With({{DT_RELA, T}, {DT_RELASZ, 24}, {DT_RELAENT, 24}}), {{13, R, 0x77}}, 24,
       EFI_SUCCESS, {{13, 0x77}}},
      {"EntrySize32", With({{DT_RELA, T}, {DT_RELASZ, 96}, {DT_RELAENT, 32}}),
       {{0, R, 1}, {16, R, 2}, {128, R, 3}}, 32, EFI_SUCCESS, {{0, 1}, {16, 2}, {128, 3}}},
      {"EntrySize28", With({{DT_RELA, T}, {DT_RELASZ, 84}, {DT_RELAENT, 28}}),
       {{0, R, 1}, {16, R, 2}, {128, R, 3}}, 28, EFI_SUCCESS, {{0, 1}, {16, 2}, {128, 3}}},
      {"TagsAfterNull", {{DT_SYMBOLIC, 0}, {DT_NULL, 0}, {DT_RELA, T}, {DT_RELASZ, 48}, {DT_RELAENT, 24}}, Two, 24,
       EFI_SUCCESS, {}},
      {"TagComparedWhole", With({{DT_RELA | 1ll << 32, T}, {DT_RELASZ, 48}, {DT_RELAENT, 24}}), Two, 24,
       EFI_LOAD_ERROR, {}},
      {"TotalSizeZero", With({{DT_RELA, T}, {DT_RELASZ, 0}, {DT_RELAENT, 24}}), Two, 24, EFI_SUCCESS, {}},
      {"TotalSizeNegative", With({{DT_RELA, T}, {DT_RELASZ, static_cast<uint64_t>(-48)}, {DT_RELAENT, 24}}), Two,
       24, EFI_SUCCESS, {}},
      // Malformed arrays: refused before anything is written.
      {"EntrySizeBelow24", With({{DT_RELA, T}, {DT_RELASZ, 48}, {DT_RELAENT, 16}}), Two, 24, EFI_LOAD_ERROR, {}},
      {"EntrySizeNegative", With({{DT_RELA, T}, {DT_RELASZ, 48}, {DT_RELAENT, static_cast<uint64_t>(-24)}}), Two,
       24, EFI_LOAD_ERROR, {}},
      // A negative entry size is refused even with nothing to apply: with a
      // total of 0, a walk bounded by "total >= entry size" would never end.
      {"EntrySizeNegativeTotalZero", With({{DT_RELA, T}, {DT_RELASZ, 0}, {DT_RELAENT, static_cast<uint64_t>(-24)}}),
       Two, 24, EFI_LOAD_ERROR, {}},
      {"ShortEntryButNothingToApply", With({{DT_RELA, T}, {DT_RELASZ, 0}, {DT_RELAENT, 8}}), Two, 24, EFI_SUCCESS,
       {}},
      // Whole entries only: the 12 bytes that end the table are no entry and
      // are not read (the table's allocation ends there).
      {"TotalNotAMultiple", With({{DT_RELA, T}, {DT_RELASZ, 60}, {DT_RELAENT, 24}}), Two, 24, EFI_SUCCESS,
       BothOfTwo, 12},
      // The array ends at its first entry: what follows is poisoned, so a walk
      // that looks past DT_NULL fails here, not only in the fuzzer.
      {"NullFirst", {{DT_NULL, 0}, {DT_RELA, T}, {DT_RELASZ, 48}, {DT_RELAENT, 24}}, Two, 24, EFI_SUCCESS, {}},
  };
}

struct Machine {
  const char* Name;
  uint32_t Relative;
  uint32_t Other;
  EFI_STATUS (*Relocate)(uint64_t, const Elf64_Dyn*);
};
const Machine Machines[] = {
    {"", R_AARCH64_RELATIVE, R_X86_64_RELATIVE, &RelocateWith<R_AARCH64_RELATIVE>},
    {"_x86_64", R_X86_64_RELATIVE, R_AARCH64_RELATIVE, &RelocateWith<R_X86_64_RELATIVE>},
    // RISC-V's entries go through the byte-by-byte path; x86-64's type is another type there.
    {"_riscv64", R_RISCV_RELATIVE, R_X86_64_RELATIVE, &RelocateWith<R_RISCV_RELATIVE>},
};
void PrintTo(const Machine& M, std::ostream* Out) { *Out << (*M.Name ? M.Name + 1 : "aarch64"); }

std::vector<std::tuple<RelocationCase, Machine>> AllCases() {
  std::vector<std::tuple<RelocationCase, Machine>> All;
  for (const Machine& M : Machines) {
    for (const RelocationCase& Case : Cases(M.Relative, M.Other)) All.emplace_back(Case, M);
  }
  return All;
}

class Relocation : public testing::TestWithParam<std::tuple<std::tuple<RelocationCase, Machine>, bool>> {};

TEST_P(Relocation, PatchesExactlyTheRelativeEntries) {
  const auto& [CaseAndMachine, HighBase] = GetParam();
  const auto& [Case, M] = CaseAndMachine;
  std::vector<uint8_t> TableBytes;
  for (const Rela& Entry : Case.Entries) AppendRela(TableBytes, Entry.Offset, Entry.Info, Entry.Addend, Case.EntrySize, 0xEE);
  TableBytes.insert(TableBytes.end(), Case.TableExtra, 0);
  RelocationLayout Layout(ImageBytes, Case.Dynamic, TableBytes, HighBase);
  Layout.PlaceOffsets(Case.EntrySize);

  std::vector<uint8_t> Expected(Layout.Image.get(), Layout.Image.get() + ImageBytes);
  for (const auto& [Offset, Addend] : Case.Patched) {
    const uint64_t Value = Layout.Base + static_cast<uint64_t>(Addend);
    std::memcpy(Expected.data() + Offset, &Value, sizeof Value);
  }

  EXPECT_EQ(M.Relocate(Layout.Base, Layout.Dynamic.get()), Case.Expected);
  for (size_t I = 0; I < ImageBytes; ++I) {
    ASSERT_EQ(Layout.Image[I], Expected[I]) << "image byte " << I;
  }
}

std::string CaseName(const testing::TestParamInfo<Relocation::ParamType>& Info) {
  const RelocationCase& Case = std::get<0>(std::get<0>(Info.param));
  const Machine& M = std::get<1>(std::get<0>(Info.param));
  return Case.Name + M.Name + (std::get<1>(Info.param) ? "_HighBase" : "");
}
INSTANTIATE_TEST_SUITE_P(Cases, Relocation, testing::Combine(testing::ValuesIn(AllCases()), testing::Bool()),
                         CaseName);

}  // namespace
