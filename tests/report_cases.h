// Report runs with their expected console output and exit, shared by the host
// tests (ReportMain called directly) and the aarch64 harness (the real image
// entered at many load addresses).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_firmware.h"

inline constexpr EFI_GUID EFI_ACPI_10_TABLE_GUID = {
    0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID SMBIOS3_TABLE_GUID = {
    0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;

struct ReportCase {
  std::string Name;
  uint32_t Revision = (2u << 16) | 70;
  std::vector<EFI_GUID> Tables;
  LoadOptionsShape Options;
  EFI_STATUS HandleProtocolStatus = EFI_SUCCESS;
  EFI_STATUS ExitResult = EFI_SUCCESS;
  // Expected console calls, one text per OutputString call. With
  // OptionsInPieces only the whole console text is compared, since
  // unterminated options may reach the console in several calls.
  std::vector<std::u16string> Expected;
  bool OptionsInPieces = false;
  EFI_STATUS ExpectedExit = EFI_SUCCESS;
  EFI_STATUS OutputStringResult = EFI_SUCCESS;
};

std::vector<ReportCase> ReportCases();

// Keeps gtest from dumping a case's bytes in test names.
inline void PrintTo(const ReportCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Prepares Firmware for the case; returns the system table to start with.
EFI_SYSTEM_TABLE* Prepare(FakeFirmware& Firmware, const ReportCase& Case);

// Everything about the run that differs from the case: console calls, their
// protocol instance, the HandleProtocol request, the one Exit call and the
// status the report handed back. Empty when the run was right.
std::vector<std::string> Mismatches(const ReportCase& Case, FakeFirmware& Firmware, EFI_STATUS Returned);
