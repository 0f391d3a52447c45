// What the RISC-V 64 image needs to know of its machine, for C++ and assembly alike.
#pragma once

#define IMAGE_FILE_MACHINE_TARGET 0x5064  // IMAGE_FILE_MACHINE_RISCV64
#define R_TARGET_RELATIVE 3               // R_RISCV_RELATIVE
