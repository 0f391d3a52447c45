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
constexpr CHAR16 HaveDeviceTree[] = u"Have device tree\n";
constexpr CHAR16 HaveAcpi20[] = u"Have ACPI 2.0 table\n";
constexpr CHAR16 HaveSmbios[] = u"Have SMBIOS table\n";
constexpr CHAR16 LoadOptionsLabel[] = u"Load options: ";
constexpr CHAR16 NoLoadOptions[] = u"<none>";

// Characters of unterminated load options shown per console call, plus the
// terminator that OutputString needs.
constexpr UINTN ChunkLength = 63;

void Show(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut, const CHAR16* Text) {
  ConOut->OutputString(ConOut, Text);  // a console that fails does not change the run
}

bool IsGuid(const EFI_GUID& Found, const EFI_GUID& Wanted) {
  return CompareBytes(&Found, &Wanted, sizeof(EFI_GUID)) == 0;
}

// Major digit, tens digit and update digit of the minor revision; the update
// digit is left out when it is 0 ("2.7" for 2.70). No digit carries into the
// next: values past 9 show as the characters that follow '9'.
void FillRevisionText(CHAR16 (&Text)[6], uint32_t Revision) {
  Text[0] = static_cast<CHAR16>(Text[0] + (Revision >> 16));
  Text[4] = static_cast<CHAR16>(Revision & 0xFFFF);
  while (Text[4] > 9) {
    Text[4] = static_cast<CHAR16>(Text[4] - 10);
    Text[2] = static_cast<CHAR16>(Text[2] + 1);
  }
  if (Text[4] != 0) {
    Text[4] = static_cast<CHAR16>(Text[4] + u'0');
  } else {
    Text[3] = 0;
  }
}

// Shows the options up to their first U+0000, reading nothing at or past
// LoadOptionsSize bytes; an odd last byte is not a character and is not shown.
void ShowLoadOptions(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut, const EFI_LOADED_IMAGE_PROTOCOL& Image) {
  const auto* Options = static_cast<const CHAR16*>(Image.LoadOptions);
  if (Image.LoadOptionsSize == 0 || Options == nullptr) {
    Show(ConOut, NoLoadOptions);
    return;
  }
  const UINTN Count = Image.LoadOptionsSize / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Count && Options[Length] != 0) {
    ++Length;
  }
  if (Length < Count) {
    Show(ConOut, Options);  // terminated within the size: the console may read it as it stands
    return;
  }
  // No terminator within the size: copy into a terminated buffer on the
  // stack, a piece at a time, rather than allocate.
  CHAR16 Chunk[ChunkLength + 1];
  for (UINTN Next = 0; Next < Count;) {
    UINTN Filled = 0;
    while (Filled < ChunkLength && Next < Count) {
      Chunk[Filled++] = Options[Next++];
    }
    Chunk[Filled] = 0;
    Show(ConOut, Chunk);
  }
}

}  // namespace

// Kept out of line: three inlined copies per table entry would cost more than the calls.
extern "C" [[gnu::noinline]] int32_t CompareBytes(const void* First, const void* Second, UINTN Length) {
  const auto* A = static_cast<const uint8_t*>(First);
  const auto* B = static_cast<const uint8_t*>(Second);
  for (UINTN I = 0; I < Length; ++I) {
    if (A[I] != B[I]) {
      return static_cast<int32_t>(A[I]) - static_cast<int32_t>(B[I]);
    }
  }
  return 0;
}

extern "C" EFI_STATUS ReportMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* const ConOut = SystemTable->ConOut;
  EFI_BOOT_SERVICES* const BootServices = SystemTable->BootServices;
  CHAR16 RevisionText[6] = {u'0', u'.', u'0', u'.', u'0', 0};

  Show(ConOut, Greeting);
  FillRevisionText(RevisionText, SystemTable->Hdr.Revision);
  Show(ConOut, RunningOn);
  Show(ConOut, RevisionText);
  Show(ConOut, NewLine);

  void* Interface = nullptr;
  const EFI_STATUS Status =
      BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  if (Status != EFI_SUCCESS) {  // warnings too: the interface may not be usable
    Show(ConOut, NoLoadedImage);
  } else {
    for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; ++Index) {
      const EFI_GUID& Guid = SystemTable->ConfigurationTable[Index].VendorGuid;
      if (IsGuid(Guid, DEVICETREE_TABLE_GUID)) Show(ConOut, HaveDeviceTree);
      if (IsGuid(Guid, EFI_ACPI_20_TABLE_GUID)) Show(ConOut, HaveAcpi20);
      if (IsGuid(Guid, SMBIOS_TABLE_GUID)) Show(ConOut, HaveSmbios);
    }
    Show(ConOut, LoadOptionsLabel);
    ShowLoadOptions(ConOut, *static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Interface));
    Show(ConOut, NewLine);
  }

  BootServices->Exit(ImageHandle, Status, 0, nullptr);
  return Status;  // Exit came back: hand the status to the image entry
}
