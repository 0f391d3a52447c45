// What the IA32 image needs to know of its machine, for C++ and assembly alike.
#pragma once

#include "startup/pe.h"

#define IMAGE_FILE_MACHINE_TARGET IMAGE_FILE_MACHINE_I386
#define R_TARGET_RELATIVE 8               // R_386_RELATIVE
