// The part of the UEFI interface that this application uses, declared from
// the UEFI 2.x interface definitions for the 64-bit machines (AArch64, x86-64,
// RISC-V 64) and the 32-bit ones (IA32, ARM), where UINTN and every pointer
// are 32 bits wide.
// The boot services and the console protocol name only the services we call;
// the others are placeholders that keep those at their offsets, which the
// static_asserts below pin.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__)
// Firmware on x86-64 uses the Microsoft calling convention; the host tests'
// fake firmware follows it so the same declarations serve both builds.
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

using UINTN = uintptr_t;  // 64 or 32 bits, as the machine's pointers
using CHAR16 = char16_t;

// A status is an open set: firmware may hand back values we have no name for.
using EFI_STATUS = UINTN;
inline constexpr EFI_STATUS EFI_SUCCESS = 0;
// An error is a status with the top bit of UINTN set.
inline constexpr EFI_STATUS EFI_ERROR_BIT = ~(~EFI_STATUS{0} >> 1);
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;

using EFI_HANDLE = void*;

struct EFI_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

struct EFI_TABLE_HEADER {
  uint64_t Signature;
  uint32_t Revision;  // major in the high 16 bits, minor in the low 16 bits
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
using EFI_TEXT_STRING = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                             const CHAR16* String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  void* Reset;
  EFI_TEXT_STRING OutputString;
  void* Others[8];  // TestString .. EnableCursor, then Mode
};

using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                 void** Interface);
using EFI_EXIT = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                      UINTN ExitDataSize, CHAR16* ExitData);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void* EventAndMemoryServices[15];  // RaiseTPL .. ReinstallProtocolInterface
  void* UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  void* ProtocolAndImageServices[7];  // Reserved .. StartImage
  EFI_EXIT Exit;
  void* Later[19];  // UnloadImage .. CreateEventEx
};

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  void* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  void* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

struct EFI_LOADED_IMAGE_PROTOCOL {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  void* FilePath;
  void* Reserved;
  uint32_t LoadOptionsSize;  // in bytes
  void* LoadOptions;
  void* ImageBase;
  alignas(8) uint64_t ImageSize;  // UEFI aligns it naturally, also where i386 would not
  uint32_t ImageCodeType;
  uint32_t ImageDataType;
  void* Unload;
};

static_assert(sizeof(EFI_GUID) == 16);
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
#if __SIZEOF_POINTER__ == 4
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 120);
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);  // UEFI 2.x: 44 services after the header
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorGuid) == 0);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(EFI_LOAD_ERROR == 0x80000001);
#else
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 216);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);  // UEFI 2.x: 44 services after the header
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorGuid) == 0);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(EFI_LOAD_ERROR == 0x8000000000000001);
#endif

// GUID values in their in-memory byte order (first three fields little-endian).
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID DEVICETREE_TABLE_GUID = {
    0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};
inline constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID SMBIOS_TABLE_GUID = {
    0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
