// What the AArch64 image needs to know of its machine, for C++ and assembly alike.
#pragma once

#define IMAGE_FILE_MACHINE_TARGET 0xAA64  // IMAGE_FILE_MACHINE_ARM64
#define R_TARGET_RELATIVE 1027            // R_AARCH64_RELATIVE
