// What the AArch64 image needs to know of its machine, for C++ and assembly alike.
#pragma once

#include "startup/pe.h"

#define IMAGE_FILE_MACHINE_TARGET IMAGE_FILE_MACHINE_ARM64
#define R_TARGET_RELATIVE 1027            // R_AARCH64_RELATIVE
