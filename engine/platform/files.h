// Plain operating-system files for the engine: UTF-16 paths in, '\' and '/' both accepted.
// Paths are converted to UTF-8 here and nowhere else.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vx::platform {

// The UTF-8 operating-system path for an engine path ('\' becomes '/').
std::string NativePath(const char16_t* path);

bool DeleteFileAt(const char16_t* path);
// Creates a new file (failing if it exists) holding the given bytes.
bool CreateNewFileWith(const char16_t* path, const void* data, size_t size);
// Appends bytes to a file, creating it when missing. Takes an exclusive advisory lock
// for the write so that two writers do not interleave; false when it cannot.
bool AppendToFile(const char16_t* path, const void* data, size_t size);

}  // namespace vx::platform
