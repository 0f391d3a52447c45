// What the ARM image needs to know of its machine, for C++ and assembly alike.
#pragma once

#include "startup/pe.h"

// ARM and Thumb code mixed: the entry stub is ARM code, the rest Thumb-2.
#define IMAGE_FILE_MACHINE_TARGET IMAGE_FILE_MACHINE_ARMTHUMB_MIXED
#define R_TARGET_RELATIVE 23              // R_ARM_RELATIVE
