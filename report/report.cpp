// The firmware report. This code runs in the freestanding image: no runtime
// library, no static constructors, and no pointer stored in data, so that the
// image needs no relocation entries. Every constant below is reached relative
// to the running code.
#include "report/report.h"

namespace {

constexpr CHAR16 Greeting[] = u"Hello, world!\n";
constexpr CHAR16 RunningOn[] = u"Running on UEFI ";
constexpr CHAR16 NewLine[] = u"\n";
constexpr CHAR16 NoLoadedImage[] = u"Cannot open loaded image protocol\n";
constexpr CHAR16 LoadOptionsLabel[] = u"Load options: ";
constexpr CHAR16 NoLoadOptions[] = u"<none>";

// GCC for ARM reaches an inline variable, a weak definition that another
// object could replace, through the GOT even when it is hidden, and a GOT
// entry is a stored address: there the image asks for the protocol with a
// copy of the GUID of its own. Elsewhere the shared definition is reached
// relative to the code as it stands.
#if defined(__arm__)
constexpr EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
#else
constexpr const EFI_GUID& LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
#endif

// The configuration tables the report names, each with its line: values
// only, no pointer to the line, which would need a relocation entry. The GUID
// is kept as its 16 bytes in memory order, which is all CompareBytes reads and
// lets the rows follow one another without alignment padding. Each line sits
// in a row of the longest line's length; the zeros behind a shorter line are
// never shown.
struct GuidBytes {
  uint8_t Bytes[sizeof(EFI_GUID)];
};
struct KnownTable {
  GuidBytes Guid;
  CHAR16 Line[sizeof(u"Have ACPI 2.0 table\n") / sizeof(CHAR16)];
};
constexpr KnownTable KnownTables[] = {
    {__builtin_bit_cast(GuidBytes, DEVICETREE_TABLE_GUID), u"Have device tree\n"},
    {__builtin_bit_cast(GuidBytes, EFI_ACPI_20_TABLE_GUID), u"Have ACPI 2.0 table\n"},
    {__builtin_bit_cast(GuidBytes, SMBIOS_TABLE_GUID), u"Have SMBIOS table\n"},
};

struct Console {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out;
  void Show(const CHAR16* Text) const {
    Out->OutputString(Out, Text);  // a console that fails does not change the run
  }
};

// The tens and the update digit of a minor revision. Where the machine has
// no divide instruction (ARMv7-A promises none), the compilers optimising for
// size divide by calling a runtime library routine, which the freestanding
// image does not have: there the tens come from a multiply by the reciprocal
// instead, exact for every 16-bit value. Elsewhere the division is the
// shorter code and stays.
constexpr uint32_t TenthBy2To19 = 0xCCCD;  // 2^19 / 10, rounded up
constexpr uint32_t TensByReciprocal(uint16_t Value, uint32_t Reciprocal = TenthBy2To19) {
  return (uint32_t{Value} * Reciprocal) >> 19;
}
constexpr bool ReciprocalExact(uint32_t Reciprocal) {
  for (uint32_t Value = 0; Value <= 0xFFFF; ++Value) {
    if (TensByReciprocal(static_cast<uint16_t>(Value), Reciprocal) != Value / 10) return false;
  }
  return true;
}
static_assert(ReciprocalExact(TenthBy2To19) && !ReciprocalExact(TenthBy2To19 - 1),
              "the tens by the reciprocal must equal the quotient for every 16-bit value, and the check must see one that does not");
#if defined(__arm__) && !defined(__ARM_FEATURE_IDIV)
[[gnu::always_inline]] inline uint32_t TensOf(uint16_t Minor) { return TensByReciprocal(Minor); }
[[gnu::always_inline]] inline uint32_t UpdateOf(uint16_t Minor) { return Minor - 10 * TensByReciprocal(Minor); }
#else
[[gnu::always_inline]] inline int TensOf(uint16_t Minor) { return Minor / 10; }
[[gnu::always_inline]] inline int UpdateOf(uint16_t Minor) { return Minor % 10; }
#endif

// The revision on the "0.0.0" template: the major digit, the tens digit and
// the update digit of the minor revision; the update digit is left out when it
// is 0 ("2.7" for 2.70). Minor / 10 is the count of tens that subtracting ten
// until 9 or less would make. No digit carries into the next: values past 9
// show as the characters that follow '9', and the sums wrap at 16 bits as
// CHAR16 does. Written cell by cell: cheaper than copying a stored template.
void FillRevisionText(CHAR16 (&Text)[6], uint32_t Revision) {
  const uint16_t Minor = Revision & 0xFFFF;
  const uint16_t Update = UpdateOf(Minor);
  Text[0] = static_cast<CHAR16>(u'0' + (Revision >> 16));
  Text[1] = u'.';
  Text[2] = static_cast<CHAR16>(u'0' + TensOf(Minor));
  Text[3] = Update != 0 ? u'.' : 0;
  Text[4] = static_cast<CHAR16>(u'0' + Update);
  Text[5] = 0;
}

// Shows the options up to their first U+0000, reading nothing at or past
// LoadOptionsSize bytes; an odd last byte is not a character and is not shown.
void ShowLoadOptions(const Console& Out, const EFI_LOADED_IMAGE_PROTOCOL& Image) {
  // UEFI does not promise that the options are aligned: read them as such.
  typedef CHAR16 UnalignedChar16 __attribute__((aligned(1)));
  const auto* Options = static_cast<const UnalignedChar16*>(Image.LoadOptions);
  const CHAR16* Shown = NoLoadOptions;
  if (Image.LoadOptionsSize != 0 && Options != nullptr) {
    const UnalignedChar16* const End = Options + Image.LoadOptionsSize / sizeof(CHAR16);
    const UnalignedChar16* Next = Options;
    while (Next != End && *Next != 0) ++Next;
    if (Next == End) {
      // No terminator within the size: one character at a time through a
      // terminated cell on the stack, rather than allocate. A 64 KiB option
      // takes 32768 calls; the console's own output time dominates them.
      CHAR16 Character[2] = {0, 0};
      for (; Options != End; ++Options) {
        Character[0] = *Options;
        Out.Show(Character);
      }
      return;
    }
    Shown = Options;  // terminated within the size: the console may read it as it stands
  }
  Out.Show(Shown);
}

}  // namespace

// Kept out of line: three inlined copies per table entry would cost more than the calls.
extern "C" [[gnu::noinline]] int32_t CompareBytes(const void* First, const void* Second, UINTN Length) {
  const auto* A = static_cast<const uint8_t*>(First);
  const auto* B = static_cast<const uint8_t*>(Second);
  for (; Length != 0; --Length) {
    const int32_t Difference = int32_t{*A++} - int32_t{*B++};
    if (Difference != 0) return Difference;
  }
  return 0;
}

extern "C" EFI_STATUS EFIAPI ReportMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  const Console Out{SystemTable->ConOut};
  EFI_BOOT_SERVICES* const BootServices = SystemTable->BootServices;
  CHAR16 RevisionText[6];

  Out.Show(Greeting);
  FillRevisionText(RevisionText, SystemTable->Hdr.Revision);
  Out.Show(RunningOn);
  Out.Show(RevisionText);
  Out.Show(NewLine);

  void* Interface = nullptr;
  const EFI_STATUS Status =
      BootServices->HandleProtocol(ImageHandle, &LoadedImageGuid, &Interface);
  if (Status != EFI_SUCCESS) {  // warnings too: the interface may not be usable
    Out.Show(NoLoadedImage);
  } else {
    const EFI_CONFIGURATION_TABLE* Entry = SystemTable->ConfigurationTable;
    const EFI_CONFIGURATION_TABLE* const End = Entry + SystemTable->NumberOfTableEntries;
    for (; Entry != End; ++Entry) {
      for (const KnownTable& Known : KnownTables) {
        if (CompareBytes(&Entry->VendorGuid, &Known.Guid, sizeof(EFI_GUID)) == 0) Out.Show(Known.Line);
      }
    }
    Out.Show(LoadOptionsLabel);
    ShowLoadOptions(Out, *static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Interface));
    Out.Show(NewLine);
  }

  BootServices->Exit(ImageHandle, Status, 0, nullptr);
  return Status;  // Exit came back: hand the status to the image entry
}
