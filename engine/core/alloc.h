// Allocation helpers of the file layer: every block goes through the tracked allocator
// with this source file's name and line.
#pragma once

#include "vexil.h"

#define VX_FILES_ALLOC(size) AllocMemory((size), __FILE__, __LINE__)
#define VX_FILES_ALLOC_ZEROED(size) AllocMemoryZeroed((size), __FILE__, __LINE__)
