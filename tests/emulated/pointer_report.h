// What the relocation test image hands back to the harness through its
// ImageHandle: where its table of stored pointers lies, and the address each
// pointer must hold, computed relative to the running code.
#pragma once

#include <stdint.h>

struct PointerReport {
  uint64_t Count;
  const void* const* Table;
  const void* Expected[8];
};
