// What the x86-64 image needs to know of its machine, for C++ and assembly alike.
#pragma once

#define IMAGE_FILE_MACHINE_TARGET 0x8664  // IMAGE_FILE_MACHINE_AMD64
#define R_TARGET_RELATIVE 8               // R_X86_64_RELATIVE
