// The class registry behind the CoCreateInstance stand-in: a small fixed table under a lock,
// filled by the subsystems that provide objects by class identifier.
#include "platform/com_classes.h"

#include <mutex>

namespace vx::platform {
namespace {

constexpr int kMaxClasses = 64;

struct ClassEntry {
  Guid classId;
  ClassFactory factory;  // null: a free entry
};

std::mutex gLock;
ClassEntry gClasses[kMaxClasses];

}  // namespace

int RegisterClassFactory(const Guid& classId, ClassFactory factory) {
  std::lock_guard<std::mutex> guard(gLock);
  ClassEntry* freeEntry = nullptr;
  for (ClassEntry& entry : gClasses) {
    if (entry.factory && entry.classId == classId) {
      entry.factory = factory;
      return 0;
    }
    if (!entry.factory && !freeEntry) freeEntry = &entry;
  }
  if (!factory) return 0;
  if (!freeEntry) return -1;
  freeEntry->classId = classId;
  freeEntry->factory = factory;
  return 0;
}

int32_t CreateClassInstance(const Guid* classId, void* outer, uint32_t context, const Guid* interfaceId,
                            void** object) {
  if (!object) return kInvalidPointer;
  *object = nullptr;
  if (!classId || !interfaceId) return kInvalidArgument;
  ClassFactory factory = nullptr;
  {
    std::lock_guard<std::mutex> guard(gLock);
    for (const ClassEntry& entry : gClasses)
      if (entry.factory && entry.classId == *classId) factory = entry.factory;
  }
  if (!factory) return kClassNotRegistered;
  if (outer) return kNoAggregation;  // no class here can be part of another object
  int32_t result = factory(*interfaceId, object);
  if (result < 0) *object = nullptr;
  return result;
}

}  // namespace vx::platform
