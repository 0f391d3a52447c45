// Test-only stand-in for the report, linked with the real start-up files into
// an image that carries relative relocation entries (R_AARCH64_RELATIVE or
// R_X86_64_RELATIVE): a table of stored pointers
// to code, constants, data and zero-initialised data, some into the middle of
// an object. After ImageEntry has relocated the image, each stored pointer
// must equal the address of its target as the running code computes it.
#include "firmware/efi.h"
#include "tests/emulated/pointer_report.h"

#include "report/report.h"

namespace {
uint64_t Counter = 7;
char16_t Buffer[16];
constexpr char16_t Text[] = u"relocated";
int Helper() { return 3; }
}  // namespace

extern "C" const void* const Pointers[];
const void* const Pointers[] = {
    &Counter, Text, &Text[4], &Buffer[9], reinterpret_cast<const void*>(&Helper),
    reinterpret_cast<const void*>(&ReportMain), &Pointers[1],
};

extern "C" EFI_STATUS EFIAPI ReportMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  auto* Report = static_cast<PointerReport*>(ImageHandle);
  // One store per element, each address formed from the running code; an
  // initialised local array could be copied from a relocated constant.
  Report->Expected[0] = &Counter;
  Report->Expected[1] = Text;
  Report->Expected[2] = &Text[4];
  Report->Expected[3] = &Buffer[9];
  Report->Expected[4] = reinterpret_cast<const void*>(&Helper);
  Report->Expected[5] = reinterpret_cast<const void*>(&ReportMain);
  Report->Expected[6] = &Pointers[1];
  Report->Table = Pointers;
  Report->Count = 7;
  return EFI_SUCCESS;
}
