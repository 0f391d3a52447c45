// The firmware report: the application that the image entry hands over to
// once the image has relocated itself.
#pragma once

#include "firmware/efi.h"

extern "C" {

// Shows the report on SystemTable->ConOut and ends the image with Exit.
// Returns only if Exit returns, with the status it passed to Exit.
EFI_STATUS EFIAPI ReportMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Compares Length bytes in ascending order; at the first difference returns
// the first block's byte minus the second's (as unsigned bytes), else 0.
int32_t CompareBytes(const void* First, const void* Second, UINTN Length);
}
