#include "tests/fake_firmware.h"

#include <cstdio>
#include <cstring>

namespace {
FakeFirmware* Active = nullptr;  // the firmware whose services answer; HandleProtocol and Exit get no instance
}

FakeFirmware::FakeFirmware() {
  // What the report has no use for holds a pattern, the padding behind LoadOptionsSize too: a
  // field read wider than declared picks it up, where a firmware's zeros would hide it.
  std::memset(static_cast<void*>(&LoadedImage), 0xA5, sizeof LoadedImage);
  ConOut.OutputString = &FakeFirmware::OutputString;
  BootServices.HandleProtocol = &FakeFirmware::HandleProtocol;
  BootServices.Exit = &FakeFirmware::Exit;
}

FakeFirmware::~FakeFirmware() {
  // Another object may have been installed since; destroying this one must leave that one
  // answering.
  if (Active == this) Active = nullptr;
}

void FakeFirmware::SetLoadOptions(const LoadOptionsShape& Shape) {
  // The options end where the allocation ends, so a read past them is caught.
  const size_t Skip = Shape.OddAddress ? 1 : 0;
  Options.reset(new uint8_t[Skip + Shape.Size]);
  uint8_t* const Start = Options.get() + Skip;
  const size_t Available = Shape.Chars.size() * sizeof(char16_t);
  std::memset(Options.get(), 0xA5, Skip + Shape.Size);
  std::memcpy(Start, Shape.Chars.data(), Shape.Size < Available ? Shape.Size : Available);
  // Written as a firmware does, in its 32 bits, whatever width the declaration gives it.
  const uint32_t Size = Shape.Size;
  std::memcpy(reinterpret_cast<uint8_t*>(&LoadedImage) + offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize), &Size,
              sizeof Size);
  LoadedImage.LoadOptions = Shape.Null ? nullptr : Start;
}

EFI_SYSTEM_TABLE* FakeFirmware::Install() {
  ConfigurationTable.clear();
  for (const EFI_GUID& Guid : Tables) ConfigurationTable.push_back({Guid, &HandleTag});
  SystemTable.Hdr.Signature = 0x5453595320494249;  // "IBI SYST"
  SystemTable.Hdr.Revision = Revision;
  SystemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  SystemTable.ConOut = &ConOut;
  SystemTable.BootServices = &BootServices;
  SystemTable.NumberOfTableEntries = ConfigurationTable.size();
  SystemTable.ConfigurationTable = ConfigurationTable.empty() ? nullptr : ConfigurationTable.data();
  Active = this;
  return &SystemTable;
}

std::u16string FakeFirmware::ConsoleText() const {
  std::u16string Text;
  for (const OutputCall& Call : Output) Text += Call.Text;
  return Text;
}

EFI_STATUS EFIAPI FakeFirmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  // Read as bytes: the report hands on load options as it found them, at any alignment.
  std::u16string Text;
  const auto* Bytes = reinterpret_cast<const uint8_t*>(String);
  for (char16_t C;; Bytes += sizeof C) {
    std::memcpy(&C, Bytes, sizeof C);
    if (C == 0) break;
    Text += C;
  }
  Active->Output.push_back({This, Text});
  return Active->OutputStringResult;
}

EFI_STATUS EFIAPI FakeFirmware::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                               void** Interface) {
  Active->HandleProtocolCalls.push_back({Handle, *Protocol, Interface != nullptr});
  // The status is compared with EFI_SUCCESS alone, so a warning withholds the loaded image just as
  // an error does.
  if (Interface != nullptr) {
    // On failure hand back a pointer that faults if the report uses it anyway.
    *Interface = Active->HandleProtocolStatus == EFI_SUCCESS ? static_cast<void*>(&Active->LoadedImage)
                                                             : reinterpret_cast<void*>(8);
  }
  return Active->HandleProtocolStatus;
}

EFI_STATUS EFIAPI FakeFirmware::Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16* ExitData) {
  // The output count at this moment lets Mismatches tell whether text was written after Exit.
  Active->ExitCalls.push_back({ImageHandle, ExitStatus, ExitDataSize, ExitData, Active->Output.size()});
  return Active->ExitResult;
}

std::string Printable(const std::u16string& Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C == u'\n') {
      Out += "\\n";
    } else if (C >= 0x20 && C < 0x7F && C != u'\\') {
      Out += static_cast<char>(C);
    } else {
      // A backslash, the u, four hex digits and the terminator take 7 bytes.
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\u%04X", static_cast<unsigned>(C));
      Out += Escape;
    }
  }
  return Out;
}

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof A) == 0; }
