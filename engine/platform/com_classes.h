// The objects the engine creates by class identifier, as it would through the system's
// component registry: a subsystem registers a factory for a class at start-up, and the
// stand-in for CoCreateInstance (resolved from "ole32.dll") calls it. A class nobody
// registered is refused the way the system refuses an unknown class.
#pragma once

#include <cstdint>

namespace vx::platform {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  friend bool operator==(const Guid&, const Guid&) = default;
};

// Results of creating an object.
constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154u);  // no such class
constexpr int32_t kNoAggregation = static_cast<int32_t>(0x80040110u);       // an outer object was given
constexpr int32_t kInvalidPointer = static_cast<int32_t>(0x80004003u);      // no place for the object
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057u);     // no class or interface named

// Makes an object of the class for the interface asked for: 0 (or another non-negative
// result) with the object stored, or a negative result with *object left null.
using ClassFactory = int32_t (*)(const Guid& interfaceId, void** object);

// Registers the factory for a class, replacing an earlier one; a null factory removes the
// class. 0, or -1 when the table of classes is full.
int RegisterClassFactory(const Guid& classId, ClassFactory factory);

// The stand-in for CoCreateInstance: the object of a registered class, made by its factory,
// in *object; kClassNotRegistered and a null *object for any other class. The context
// (in-process, local server ...) is not consulted: every class here lives in the process.
int32_t CreateClassInstance(const Guid* classId, void* outer, uint32_t context, const Guid* interfaceId,
                            void** object);

}  // namespace vx::platform
