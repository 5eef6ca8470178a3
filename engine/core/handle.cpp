// The Handle registry: slot choice, check values, deletion with load cancellation,
// and the creation-order list of every type.
#include "core/handle.h"
#include "vexil.h"

#include <cstring>

#include "platform/clock.h"

namespace vx {
namespace {
// Stays empty until the load queue registers its hooks. Without a cancel hook, DeleteHandle always
// waits for a record's pending loads.
PendingLoadHooks g_loadHooks{};
}
void SetPendingLoadHooks(const PendingLoadHooks& hooks) { g_loadHooks = hooks; }

void InitHandleList(HandleList* list) {
  // The two sentinels are linked to each other, so appending and unlinking never need to test for
  // the ends of the list.
  list->head = HandleListNode{-1, nullptr, &list->tail, nullptr};
  list->tail = HandleListNode{-1, nullptr, nullptr, &list->head};
}

void AppendHandleListNode(HandleList* list, HandleListNode* node) {
  // The node is inserted before the tail sentinel, so walking from head.next visits records in
  // creation order.
  HandleListNode* last = list->tail.prev;
  node->prev = last;
  node->next = &list->tail;
  last->next = node;
  list->tail.prev = node;
}

void UnlinkHandleListNode(HandleListNode* node) {
  // The null tests and the cleared pointers make unlinking an already unlinked node do nothing.
  if (node->prev) node->prev->next = node->next;
  if (node->next) node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

namespace {

void ResetManager(HandleManager* m) {
  // The mutex is left as it is, since it cannot be reassigned.
  m->initialised = false;
  m->table = nullptr;
  m->list = HandleList{};
  m->typeCode = m->recordSize = m->max = m->live = 0;
  m->lowest = m->highest = m->nextCheck = 0;
  m->initCallback = nullptr;
  m->deleteCallback = nullptr;
  m->name = nullptr;
}

}  // namespace

int InitHandleType(HandleManager* m, int32_t typeCode, int32_t recordSize, int32_t max,
                   HandleInitCallback initCallback, HandleDeleteCallback deleteCallback,
                   const char16_t* name) {
  // A second call fails until TermHandleType resets the manager. typeCode must already sit in the
  // type bits, because GetHandleRecord compares it with handle & kHandleTypeMask.
  if (m->initialised) return -1;
  ResetManager(m);
  m->typeCode = typeCode;
  m->recordSize = recordSize;
  m->max = max;
  m->initCallback = initCallback;
  m->deleteCallback = deleteCallback;
  m->name = name;
  m->table = static_cast<HandleRecord**>(AllocMemoryZeroed(sizeof(HandleRecord*) * static_cast<size_t>(max), "", 0));
  // If the table allocation fails, the manager stays uninitialised.
  if (!m->table) return -1;
  InitHandleList(&m->list);
  m->initialised = true;
  return 0;
}

Handle AddHandle(HandleManager* m, Handle requested) {
  if (!m->initialised) return -1;
  std::lock_guard<std::recursive_mutex> guard(m->lock);

  if (m->live == m->max) {
    return LogWriteFormat(u"%sハンドルの数が限界数( %d )に達していて新たなハンドルを作成できません", m->name, m->max);
  }

  int32_t index;
  // A requested Handle gets its own slot back when that slot is free, and its check value is kept
  // further down, so the same Handle value can be recreated.
  if (requested != -1 && (requested & kHandleIndexMask) < m->max && !m->table[requested & kHandleIndexMask]) {
    index = requested & kHandleIndexMask;
  } else if (m->live == 0) {
    index = 0;
  } else if (m->highest + 1 < m->max) {
    index = m->highest + 1;
  } else if (m->lowest - 1 > 0) {
    index = m->lowest - 1;
  } else {
    index = 0;
    while (m->table[index]) ++index;
  }

  auto* record = static_cast<HandleRecord*>(AllocMemoryZeroed(static_cast<size_t>(m->recordSize), "", 0));
  if (!record) return LogWriteFormat(u"%sハンドルのデータを格納するメモリ領域の確保に失敗しました", m->name);

  int32_t check;
  if (requested == -1) {
    // Check values cycle from 0 to 1022. A stale Handle to a reused slot therefore fails the
    // check, unless the check value has wrapped around to the same number.
    check = m->nextCheck;
    if (++m->nextCheck == kHandleCheckCount) m->nextCheck = 0;
  } else {
    check = (requested >> kHandleCheckShift) & 0x3ff;
  }
  record->check = check;
  record->recordSize = m->recordSize;
  // Check 5, type code 0x04000000 and index 3 give 0x04050003.
  record->handle = (check << kHandleCheckShift) | m->typeCode | index;
  m->table[index] = record;

  if (++m->live == 1) {
    m->lowest = m->highest = index;
  } else {
    if (index > m->highest) m->highest = index;
    if (index < m->lowest) m->lowest = index;
  }

  record->listNode.handle = record->handle;
  record->listNode.record = record;
  AppendHandleListNode(&m->list, &record->listNode);

  // The init callback runs while the manager's lock is held.
  if (m->initCallback) m->initCallback(record);
  return record->handle;
}

int DeleteHandle(HandleManager* m, Handle handle) {
  if (!m->initialised) return -1;
  // Locking and unlocking by hand lets the wait below drop the lock.
  m->lock.lock();
  HandleRecord* record = GetHandleRecord(m, handle);
  if (!record) {
    m->lock.unlock();
    return -1;
  }

  if (record->pendingLoads != 0) {
    bool cancelled = vx::g_loadHooks.cancel && vx::g_loadHooks.cancel(record->loadId) == 0;
    if (cancelled) {
      record->pendingLoads = 0;
    } else {
      // The load is already running on a worker: let it finish before freeing.
      m->lock.unlock();
      // While a worker finishes the load, this loop runs the main-thread load step, without the
      // lock, so the loading side is not blocked.
      while (record->pendingLoads != 0) {
        if (vx::g_loadHooks.step) vx::g_loadHooks.step();
        vx::platform::SleepMilliseconds(0);
      }
      m->lock.lock();
    }
  }

  // A delete callback that returns 1 keeps the record, and the call still counts as success.
  if (m->deleteCallback && m->deleteCallback(record) == 1) {
    m->lock.unlock();
    return 0;
  }

  int32_t index = handle & kHandleIndexMask;
  UnlinkHandleListNode(&record->listNode);
  FreeMemory(record);
  m->table[index] = nullptr;
  // With records at 2, 5 and 9, deleting 9 walks highest back to 5.
  if (--m->live == 0) {
    m->lowest = m->highest = 0;
  } else if (index == m->highest) {
    while (m->highest > 0 && !m->table[m->highest]) --m->highest;
  } else if (index == m->lowest) {
    while (m->lowest < m->max - 1 && !m->table[m->lowest]) ++m->lowest;
  }
  m->lock.unlock();
  return 0;
}

int DeleteAllHandles(HandleManager* m, HandleKeepFilter keep) {
  if (!m->initialised) return -1;
  {
    std::lock_guard<std::recursive_mutex> guard(m->lock);
    // This first pass withdraws every queued load under one lock, so the deletions that follow
    // need to wait only for loads that are already running.
    if (m->live > 0) {
      for (int32_t i = m->lowest; i <= m->highest; ++i) {
        HandleRecord* record = m->table[i];
        if (!record || (keep && keep(record))) continue;
        if (record->pendingLoads != 0 && vx::g_loadHooks.cancel && vx::g_loadHooks.cancel(record->loadId) == 0)
          record->pendingLoads = 0;
      }
    }
  }
  // Each deletion can shrink live, lowest and highest, so they are read again on every pass of the
  // loop.
  for (int32_t i = m->lowest; m->live > 0 && i <= m->highest; ++i) {
    HandleRecord* record = m->table[i];
    if (!record || (keep && keep(record))) continue;
    DeleteHandle(m, record->handle);
  }
  return 0;
}

int ResizeHandleRecord(HandleManager* m, Handle handle, int32_t size) {
  HandleRecord* record = GetHandleRecord(m, handle);
  if (!record) return -1;
  if (record->recordSize == size) return 0;
  std::lock_guard<std::recursive_mutex> guard(m->lock);
  // The record may move, so its table slot, its list node's record pointer and its neighbours'
  // links are pointed at the new address. The Handle itself does not change.
  auto* moved = static_cast<HandleRecord*>(ReallocMemory(record, static_cast<size_t>(size), "", 0));
  if (!moved) return -1;
  moved->recordSize = size;
  if (moved != record) {
    m->table[handle & kHandleIndexMask] = moved;
    moved->listNode.record = moved;
    moved->listNode.prev->next = &moved->listNode;
    moved->listNode.next->prev = &moved->listNode;
  }
  return 0;
}

int TermHandleType(HandleManager* m) {
  if (!m->initialised) return -1;
  // After this, the manager can be initialised again.
  DeleteAllHandles(m, nullptr);
  FreeMemory(m->table);
  ResetManager(m);
  return 0;
}

int BeginRecordLoad(HandleManager* m, Handle handle, int32_t loadId) {
  HandleRecord* record = GetHandleRecord(m, handle);
  if (!record) return -1;
  // Loads are counted, but loadId keeps only the latest request, which is the one DeleteHandle
  // cancels.
  record->pendingLoads += 1;
  record->loadId = loadId;
  return 0;
}

int EndRecordLoad(HandleManager* m, Handle handle) {
  HandleRecord* record = GetHandleRecord(m, handle);
  if (!record) return -1;
  // This is the count that DeleteHandle's wait watches until it reaches zero.
  record->pendingLoads -= 1;
  return 0;
}

}  // namespace vx
