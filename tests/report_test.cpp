/*
 * Runs ReportMain on the host against a fake firmware, once for each entry of ReportCases, and
 * tests CompareBytes and the GUID constants on their own. Each report run builds a fresh
 * FakeFirmware, so no console call or exit carries over to the next case. Prepare sets that
 * firmware up before the call, and Mismatches afterwards compares what happened with the case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "report/report.h"
#include "tests/report_cases.h"

namespace {

class ReportRun : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportRun, ShowsTheReportAndExits) {
  const ReportCase& Case = GetParam();
  FakeFirmware Firmware;
  EFI_SYSTEM_TABLE* SystemTable = Prepare(Firmware, Case);
  const EFI_STATUS Returned = ReportMain(Firmware.ImageHandle(), SystemTable);
  EXPECT_THAT(Mismatches(Case, Firmware, Returned), testing::IsEmpty());
}

// gtest accepts only letters, digits and underscores in these names and wants them unique, so the
// Name of each case must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, ReportRun, testing::ValuesIn(ReportCases()),
                         [](const testing::TestParamInfo<ReportCase>& Info) { return Info.param.Name; });

// Blocks are allocated to their exact length, so a read past the first
// difference, or any read for length 0, is caught by AddressSanitizer.
struct CompareRow {
  std::vector<uint8_t> First, Second;
  // Given apart from the two sizes, so a row can hold more bytes than may be compared.
  UINTN Length;
  int32_t Expected;
};

TEST(CompareBytes, ReturnsTheFirstDifferenceAsUnsignedBytes) {
  // The result is First's byte minus Second's, both taken as 0 to 255: 0x01 against 0xFF gives 1 -
  // 255 = -254, where signed bytes would give 2.
  const CompareRow Rows[] = {
      {{0x01}, {0xFF}, 1, -254},
      {{0xFF}, {0x01}, 1, 254},
      {{7, 7, 7}, {7, 7, 7}, 3, 0},
      {{7, 7, 0x80}, {7, 7, 0x7F}, 3, 1},
      {{0x00, 0xAA}, {0xFF}, 2, -255},   // stops at the first difference: Second has no byte 1
      {{5, 6}, {5, 6}, 1, 0},            // compares only Length bytes
  };
  for (const CompareRow& Row : Rows) {
    auto First = std::make_unique<uint8_t[]>(Row.First.size());
    auto Second = std::make_unique<uint8_t[]>(Row.Second.size());
    std::memcpy(First.get(), Row.First.data(), Row.First.size());
    std::memcpy(Second.get(), Row.Second.data(), Row.Second.size());
    EXPECT_EQ(CompareBytes(First.get(), Second.get(), Row.Length), Row.Expected);
  }
}

TEST(CompareBytes, ReadsNothingForLengthZero) {
  EXPECT_EQ(CompareBytes(nullptr, nullptr, 0), 0);
}

TEST(CompareBytes, TellsTheFourGuidsApart) {
  const EFI_GUID Guids[] = {EFI_LOADED_IMAGE_PROTOCOL_GUID, DEVICETREE_TABLE_GUID, EFI_ACPI_20_TABLE_GUID,
                            SMBIOS_TABLE_GUID, EFI_ACPI_10_TABLE_GUID};
  for (const EFI_GUID& A : Guids) {
    for (const EFI_GUID& B : Guids) {
      // Equal addresses mean the same array element, so a GUID may match only itself.
      // EFI_ACPI_10_TABLE_GUID and SMBIOS_TABLE_GUID differ in their first byte alone, 0x30
      // against 0x31.
      EXPECT_EQ(CompareBytes(&A, &B, sizeof(EFI_GUID)) == 0, &A == &B);
    }
  }
}

// The GUIDs as their byte strings, to pin the declared field order and endianness.
TEST(Guids, HaveTheirRegisteredBytes) {
  const struct {
    EFI_GUID Guid;
    uint8_t Bytes[16];
  } Rows[] = {
      {EFI_LOADED_IMAGE_PROTOCOL_GUID,
       {0xA1, 0x31, 0x1B, 0x5B, 0x62, 0x95, 0xD2, 0x11, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
      {DEVICETREE_TABLE_GUID,
       {0xD5, 0x21, 0xB6, 0xB1, 0x9C, 0xF1, 0xA5, 0x41, 0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}},
      {EFI_ACPI_20_TABLE_GUID,
       {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11, 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}},
      {SMBIOS_TABLE_GUID,
       {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11, 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
  };
  for (const auto& Row : Rows) EXPECT_EQ(std::memcmp(&Row.Guid, Row.Bytes, 16), 0);
}

}  // namespace
