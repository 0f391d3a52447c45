// Drives ReportMain with a fuzzed revision, configuration table, load options
// and HandleProtocol status, and checks the whole report against its grammar:
// greeting, revision line, then either the failure line or one table line per
// recognised entry and the load options line; Exit once, with the status.
#include <cstdlib>
#include <cstdio>

#include "report/report.h"
#include "tests/fuzz_input.h"
#include "tests/report_cases.h"

namespace {

// Works out the expected text apart from the report's own code. The low half is split by tens: 31
// gives 3 and 1, so 0x0002001F reads "2.3.1", while 70 leaves no remainder and reads "2.7". Values
// above 9 run on past the digit characters.
std::u16string RevisionText(uint32_t Revision) {
  const uint32_t Minor = Revision & 0xFFFF;
  std::u16string Text;
  Text += static_cast<char16_t>(u'0' + (Revision >> 16));
  Text += u'.';
  Text += static_cast<char16_t>(u'0' + Minor / 10);
  if (Minor % 10 != 0) {
    Text += u'.';
    Text += static_cast<char16_t>(u'0' + Minor % 10);
  }
  // A major of 0xFFD0 plus U+0030 wraps to U+0000, which ends the string for the console, so
  // nothing after it is expected. Without a U+0000, find returns npos and the whole text stays.
  return Text.substr(0, Text.find(u'\0'));
}

}  // namespace

// The input and the expected report are built side by side. The order of the Take and Pick calls
// gives the bytes their meaning, so moving one changes what a stored input tests.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput In(Data, Size);
  ReportCase Case;
  Case.Name = "fuzz";
  Case.Revision = In.Take<uint32_t>();
  const EFI_STATUS Statuses[] = {EFI_SUCCESS, EFI_UNSUPPORTED, EFI_WARN_UNKNOWN_GLYPH, In.Take<uint64_t>()};
  Case.HandleProtocolStatus = Statuses[In.Pick(4)];
  Case.ExitResult = In.Take<uint64_t>();
  Case.ExpectedExit = Case.HandleProtocolStatus;

  EFI_GUID NearMiss = EFI_ACPI_20_TABLE_GUID;
  // One flipped bit makes a GUID that must produce no line, which catches a comparison that skips
  // part of Data4.
  NearMiss.Data4[In.Pick(8)] ^= static_cast<uint8_t>(1u << In.Pick(8));
  const EFI_GUID Known[] = {DEVICETREE_TABLE_GUID, EFI_ACPI_20_TABLE_GUID, SMBIOS_TABLE_GUID,
                            EFI_ACPI_10_TABLE_GUID, SMBIOS3_TABLE_GUID,    NearMiss};
  const size_t Entries = In.Pick(12);
  std::u16string Lines;
  for (size_t I = 0; I < Entries; ++I) {
    const size_t Choice = In.Pick(7);
    Case.Tables.push_back(Choice < 6 ? Known[Choice] : In.Take<EFI_GUID>());
    // The GUID itself is compared, not Choice, so raw input that happens to spell a known GUID
    // still gets its line.
    if (SameGuid(Case.Tables.back(), DEVICETREE_TABLE_GUID)) Lines += u"Have device tree\n";
    if (SameGuid(Case.Tables.back(), EFI_ACPI_20_TABLE_GUID)) Lines += u"Have ACPI 2.0 table\n";
    if (SameGuid(Case.Tables.back(), SMBIOS_TABLE_GUID)) Lines += u"Have SMBIOS table\n";
  }

  Case.Options.Null = In.Pick(8) == 0;
  Case.Options.Size = In.Take<uint16_t>() % 4096;
  // Rounded up so the characters cover an odd size: Size 5 needs three, the last one half used.
  for (uint32_t I = 0; I < (Case.Options.Size + 1) / 2; ++I) {
    // Mostly printable, sometimes U+0000 or any character.
    const uint8_t Kind = In.Take<uint8_t>();
    Case.Options.Chars += Kind < 8 ? u'\0' : Kind < 16 ? In.Take<char16_t>() : static_cast<char16_t>(u' ' + Kind % 95);
  }

  std::u16string Expected = u"Hello, world!\nRunning on UEFI " + RevisionText(Case.Revision) + u"\n";
  if (Case.HandleProtocolStatus != EFI_SUCCESS) {
    Expected += u"Cannot open loaded image protocol\n";
  } else {
    Expected += Lines + u"Load options: ";
    if (Case.Options.Null || Case.Options.Size == 0) {
      Expected += u"<none>";
    } else {
      // Half a character is not shown: Size 5 keeps two characters, and the text then ends at the
      // first U+0000 among them.
      const std::u16string Whole = Case.Options.Chars.substr(0, Case.Options.Size / 2);
      Expected += Whole.substr(0, Whole.find(u'\0'));
    }
    Expected += u"\n";
  }
  Case.Expected = {Expected};
  // Expected is one string here, so the calls are compared joined together.
  Case.OptionsInPieces = true;

  FakeFirmware Firmware;
  EFI_SYSTEM_TABLE* SystemTable = Prepare(Firmware, Case);
  const EFI_STATUS Returned = ReportMain(Firmware.ImageHandle(), SystemTable);
  const std::vector<std::string> Found = Mismatches(Case, Firmware, Returned);
  for (const std::string& Problem : Found) std::fprintf(stderr, "%s\n", Problem.c_str());
  // Aborting after all problems are printed makes the fuzzer keep the input as a crash.
  if (!Found.empty()) std::abort();
  return 0;
}
