// What the RISC-V 64 image needs to know of its machine, for C++ and assembly alike.
#pragma once

#include "startup/pe.h"

#define IMAGE_FILE_MACHINE_TARGET IMAGE_FILE_MACHINE_RISCV64
#define R_TARGET_RELATIVE 3               // R_RISCV_RELATIVE
