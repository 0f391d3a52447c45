// What the x86-64 image needs to know of its machine, for C++ and assembly alike.
#pragma once

#include "startup/pe.h"

#define IMAGE_FILE_MACHINE_TARGET IMAGE_FILE_MACHINE_AMD64
#define R_TARGET_RELATIVE 8               // R_X86_64_RELATIVE
