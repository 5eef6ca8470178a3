// Typed Handles: one HandleManager per object type hands out Handles that encode the
// type, a slot index and a check value, validates them without a lock and frees records.
#pragma once

#include <cstdint>
#include <mutex>

#include "vexil.h"

namespace vx {

using HandleType = int32_t;

constexpr int32_t kHandleTypeMask = 0x7c000000;
constexpr int32_t kHandleCheckMask = 0x03ff0000;
constexpr int32_t kHandleIndexMask = 0x0000ffff;
constexpr int kHandleTypeShift = 26;
constexpr int kHandleCheckShift = 16;
constexpr int32_t kHandleCheckCount = 1023;  // check values run 0 to 1022

struct HandleRecord;

// A node of a creation-order list; the same shape serves other owners' own lists.
struct HandleListNode {
  Handle handle;
  void* record;
  HandleListNode* next;
  HandleListNode* prev;
};

// A list with head and tail sentinels (both carry handle -1).
struct HandleList {
  HandleListNode head;
  HandleListNode tail;
};

void InitHandleList(HandleList* list);
void AppendHandleListNode(HandleList* list, HandleListNode* node);
void UnlinkHandleListNode(HandleListNode* node);

// The header at the start of every record; the type's own fields follow it.
struct HandleRecord {
  int32_t check;
  Handle handle;
  int32_t recordSize;
  int32_t pendingLoads;  // asynchronous loads still outstanding
  int32_t loadId;        // the outstanding load request
  HandleListNode listNode;
};

using HandleInitCallback = void (*)(HandleRecord* record);
using HandleDeleteCallback = int32_t (*)(HandleRecord* record);  // 1 keeps the record
using HandleKeepFilter = int (*)(HandleRecord* record);          // nonzero spares it

struct HandleManager {
  bool initialised = false;
  HandleRecord** table = nullptr;
  HandleList list{};
  int32_t typeCode = 0;
  int32_t recordSize = 0;
  int32_t max = 0;
  int32_t live = 0;
  int32_t lowest = 0, highest = 0;
  int32_t nextCheck = 0;
  std::recursive_mutex lock;  // also guards owners' own lists of this type
  HandleInitCallback initCallback = nullptr;
  HandleDeleteCallback deleteCallback = nullptr;
  const char16_t* name = nullptr;
};

int InitHandleType(HandleManager* manager, int32_t typeCode, int32_t recordSize, int32_t max,
                   HandleInitCallback initCallback, HandleDeleteCallback deleteCallback,
                   const char16_t* name);
Handle AddHandle(HandleManager* manager, Handle requested);
int DeleteHandle(HandleManager* manager, Handle handle);
int DeleteAllHandles(HandleManager* manager, HandleKeepFilter keep);
int ResizeHandleRecord(HandleManager* manager, Handle handle, int32_t size);
int TermHandleType(HandleManager* manager);
int BeginRecordLoad(HandleManager* manager, Handle handle, int32_t loadId);
int EndRecordLoad(HandleManager* manager, Handle handle);

// The record a Handle names, or null: a few integer tests and one table read, no lock.
inline HandleRecord* GetHandleRecord(const HandleManager* manager, Handle handle) {
  if (!manager->initialised || handle < 0 || (handle & kHandleTypeMask) != manager->typeCode) return nullptr;
  int32_t index = handle & kHandleIndexMask;
  if (index >= manager->max) return nullptr;
  HandleRecord* record = manager->table[index];
  if (!record || (record->check << kHandleCheckShift) != (handle & kHandleCheckMask)) return nullptr;
  return record;
}

// As GetHandleRecord, typed for the owner's record struct (which starts with HandleRecord).
template <typename T>
inline T* GetRecordAs(const HandleManager* manager, Handle handle) {
  return reinterpret_cast<T*>(GetHandleRecord(manager, handle));
}

// The load queue registers these so DeleteHandle can cancel or wait for a record's load:
// cancel returns 0 when the request was withdrawn, -1 when it is already running.
struct PendingLoadHooks {
  int (*cancel)(int32_t loadId);
  void (*step)();  // runs one step of the main-thread load service while waiting
};
void SetPendingLoadHooks(const PendingLoadHooks& hooks);

}  // namespace vx
