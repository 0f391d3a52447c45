// A fake UEFI firmware built from the real declarations in firmware/efi.h.
// It records what the report does and answers with programmable values. The
// host tests and the aarch64 image harness both use it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firmware/efi.h"

struct LoadOptionsShape {
  bool Null = false;        // LoadOptions is a null pointer (Size is still reported)
  std::u16string Chars;     // characters laid out from LoadOptions on
  uint32_t Size = 0;        // LoadOptionsSize in bytes; the buffer holds exactly this many
  bool OddAddress = false;  // LoadOptions at an odd address: UEFI does not promise alignment
};

class FakeFirmware {
 public:
  FakeFirmware();
  FakeFirmware(const FakeFirmware&) = delete;
  FakeFirmware& operator=(const FakeFirmware&) = delete;
  ~FakeFirmware();

  // What the firmware presents.
  uint32_t Revision = (2u << 16) | 70;
  std::vector<EFI_GUID> Tables;  // VendorGuid of each configuration table entry, in order
  EFI_STATUS HandleProtocolStatus = EFI_SUCCESS;
  EFI_STATUS ExitResult = EFI_SUCCESS;  // the fake's Exit returns, with this value
  EFI_STATUS OutputStringResult = EFI_SUCCESS;  // what every OutputString call returns, the text recorded all the same
  void SetLoadOptions(const LoadOptionsShape& Shape);

  // Builds the system table and makes this the firmware that answers calls.
  EFI_SYSTEM_TABLE* Install();
  EFI_HANDLE ImageHandle() { return &HandleTag; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console() { return &ConOut; }

  // What the report did.
  struct OutputCall {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This;
    std::u16string Text;
  };
  struct HandleProtocolCall {
    EFI_HANDLE Handle;
    EFI_GUID Protocol;
    bool HasInterfacePlace;
  };
  struct ExitCall {
    EFI_HANDLE ImageHandle;
    EFI_STATUS ExitStatus;
    UINTN ExitDataSize;
    CHAR16* ExitData;
    size_t OutputCallsBefore;
  };
  std::vector<OutputCall> Output;
  std::vector<HandleProtocolCall> HandleProtocolCalls;
  std::vector<ExitCall> ExitCalls;
  std::u16string ConsoleText() const;

 private:
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                CHAR16* ExitData);

  int HandleTag = 0;
  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTable;
  std::unique_ptr<uint8_t[]> Options;  // exactly LoadOptionsSize bytes, so a read past them is caught
};

// Readable form of a UCS-2 text for failure messages: ASCII as it is, the
// rest as \n or \uXXXX.
std::string Printable(const std::u16string& Text);
bool SameGuid(const EFI_GUID& A, const EFI_GUID& B);
