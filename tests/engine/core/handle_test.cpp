// Typed Handles: the first numbers of a type, stale and foreign Handles, capacity,
// requested Handles, keep filters and callbacks, resizing and check-value wrap.
#include "core/handle.h"

#include "support/log_capture.h"

using namespace vx;

namespace {

// The header comes first so the manager's HandleRecord pointer can be cast to the whole record.
struct TestRecord {
  HandleRecord header;
  int payload;
};

int g_deleted = 0;
bool g_keepOnDelete = false;
// Returning 1 while g_keepOnDelete is set makes DeleteHandle keep the record, as
// DeleteCallbackAndKeepFilter shows.
int32_t CountingDelete(HandleRecord*) {
  ++g_deleted;
  return g_keepOnDelete ? 1 : 0;
}
// Writes 77 so a test can see the init callback ran on a new record.
void MarkInit(HandleRecord* record) { reinterpret_cast<TestRecord*>(record)->payload = 77; }

class Handles : public LogCapture {
 protected:
  // The callbacks read globals, so each test starts them over.
  void SetUp() override {
    LogCapture::SetUp();
    g_deleted = 0;
    g_keepOnDelete = false;
  }
  void TearDown() override {
    g_keepOnDelete = false;
    // fonts_ is terminated even when a test never registered it; that call then returns -1, which
    // is ignored.
    TermHandleType(&graphs_);
    TermHandleType(&fonts_);
    LogCapture::TearDown();
  }
  void InitGraphs(int max = 32768) {
    // Type 1 goes in the Handle's type bits; records are TestRecord-sized and max caps the live
    // count.
    ASSERT_EQ(InitHandleType(&graphs_, 1 << kHandleTypeShift, sizeof(TestRecord), max, MarkInit, CountingDelete,
                             u"グラフィック"),
              0);
  }
  HandleManager graphs_;
  HandleManager fonts_;
};

}  // namespace

TEST_F(Handles, FirstHandlesOfTypeOne) {
  InitGraphs();
  EXPECT_EQ(InitHandleType(&graphs_, 1 << kHandleTypeShift, sizeof(TestRecord), 10, nullptr, nullptr, u"x"), -1)
      << "a manager registers once";
  Handle a = AddHandle(&graphs_, -1);
  Handle b = AddHandle(&graphs_, -1);
  // Type 1 alone gives 0x04000000; b adds index 1 and 0x00010000.
  EXPECT_EQ(a, 0x04000000);
  EXPECT_EQ(b, 0x04010001);
  auto* record = GetRecordAs<TestRecord>(&graphs_, b);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->header.handle, b);
  EXPECT_EQ(record->payload, 77) << "init callback ran";
}

TEST_F(Handles, InvalidStaleAndForeignHandlesAreRejected) {
  InitGraphs();
  ASSERT_EQ(InitHandleType(&fonts_, 8 << kHandleTypeShift, sizeof(TestRecord), 40, nullptr, nullptr, u"フォント"), 0);
  Handle h = AddHandle(&graphs_, -1);
  Handle font = AddHandle(&fonts_, -1);
  ASSERT_EQ(DeleteHandle(&graphs_, h), 0);
  Handle next = AddHandle(&graphs_, -1);
  EXPECT_EQ(next & kHandleIndexMask, h & kHandleIndexMask) << "slot reused";
  EXPECT_EQ((next & kHandleCheckMask) >> kHandleCheckShift, 1) << "with the next check value";

  // In turn: the deleted Handle, whose slot next reuses with a new check value; -1; the top bit
  // set; another type's Handle; 0x04000000 | 40000, past the capacity of 32768; and index 5, never
  // created.
  for (Handle bad : {h, -1, static_cast<Handle>(0x80000000), font, static_cast<Handle>(0x04000000 | 40000),
                     static_cast<Handle>(0x04000000 | 5)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(GetHandleRecord(&graphs_, bad), nullptr);
    EXPECT_EQ(DeleteHandle(&graphs_, bad), -1);
    EXPECT_EQ(ResizeHandleRecord(&graphs_, bad, 64), -1);
    EXPECT_EQ(BeginRecordLoad(&graphs_, bad, 0), -1);
    EXPECT_EQ(EndRecordLoad(&graphs_, bad), -1);
  }
  EXPECT_NE(GetHandleRecord(&graphs_, next), nullptr) << "rejections changed nothing";
  // A manager never registered refuses every call with -1.
  HandleManager never;
  EXPECT_EQ(AddHandle(&never, -1), -1);
  EXPECT_EQ(DeleteHandle(&never, next), -1);
  EXPECT_EQ(DeleteAllHandles(&never, nullptr), -1);
  EXPECT_EQ(TermHandleType(&never), -1);
}

TEST_F(Handles, CapacityMessage) {
  ASSERT_EQ(InitHandleType(&fonts_, 8 << kHandleTypeShift, sizeof(TestRecord), 40, nullptr, nullptr, u"フォント"), 0);
  for (int i = 0; i < 40; ++i) ASSERT_NE(AddHandle(&fonts_, -1), -1);
  // The 41st Handle fails, logs the type's name with its limit, and leaves live at 40.
  EXPECT_EQ(AddHandle(&fonts_, -1), -1);
  EXPECT_EQ(fonts_.live, 40);
  EXPECT_EQ(Text(), "T:フォントハンドルの数が限界数( 40 )に達していて新たなハンドルを作成できません\r\n");
}

TEST_F(Handles, IndexChoiceAndRequestedHandle) {
  // Capacity 4, so the adds below run into the limit and show how a free index is picked.
  InitGraphs(4);
  Handle h0 = AddHandle(&graphs_, -1), h1 = AddHandle(&graphs_, -1), h2 = AddHandle(&graphs_, -1);
  Handle h3 = AddHandle(&graphs_, -1);
  ASSERT_EQ(h3 & kHandleIndexMask, 3);
  DeleteHandle(&graphs_, h1);
  DeleteHandle(&graphs_, h0);
  EXPECT_EQ(graphs_.lowest, 2);
  // highest + 1 is at capacity and lowest - 1 is 1, above 0: that slot is taken next.
  EXPECT_EQ(AddHandle(&graphs_, -1) & kHandleIndexMask, 1);
  // Re-creating under an old number reproduces its index and check value.
  DeleteHandle(&graphs_, h2);
  EXPECT_EQ(AddHandle(&graphs_, h2), h2);
  // Only slot 0 is free now and lowest - 1 is 0: found by the scan.
  EXPECT_EQ(AddHandle(&graphs_, -1) & kHandleIndexMask, 0);
  EXPECT_EQ(AddHandle(&graphs_, -1), -1) << "full";
}

TEST_F(Handles, CheckValuesWrapAfter1023) {
  InitGraphs();
  Handle last = -1;
  // Each cycle takes the next check value, 0 to 1022 over 1023 cycles; the one after wraps to 0.
  for (int i = 0; i < 1023; ++i) {
    last = AddHandle(&graphs_, -1);
    DeleteHandle(&graphs_, last);
  }
  EXPECT_EQ((last & kHandleCheckMask) >> kHandleCheckShift, 1022);
  EXPECT_EQ((AddHandle(&graphs_, -1) & kHandleCheckMask) >> kHandleCheckShift, 0);
}

TEST_F(Handles, DeleteCallbackAndKeepFilter) {
  InitGraphs();
  Handle a = AddHandle(&graphs_, -1), b = AddHandle(&graphs_, -1), c = AddHandle(&graphs_, -1);
  g_keepOnDelete = true;
  // The callback ran and kept b, yet DeleteHandle still reports 0.
  EXPECT_EQ(DeleteHandle(&graphs_, b), 0);
  EXPECT_NE(GetHandleRecord(&graphs_, b), nullptr) << "the callback kept it";
  g_keepOnDelete = false;

  GetRecordAs<TestRecord>(&graphs_, b)->payload = 5;
  // The filter keeps records whose payload is 5; kept records skip the delete callback, so its
  // count is 1 for b earlier plus 2 for a and c.
  EXPECT_EQ(DeleteAllHandles(&graphs_, [](HandleRecord* r) { return int(reinterpret_cast<TestRecord*>(r)->payload == 5); }),
            0);
  EXPECT_EQ(GetHandleRecord(&graphs_, a), nullptr);
  EXPECT_EQ(GetHandleRecord(&graphs_, c), nullptr);
  EXPECT_NE(GetHandleRecord(&graphs_, b), nullptr);
  EXPECT_EQ(graphs_.live, 1);
  EXPECT_EQ(graphs_.lowest, 1);
  EXPECT_EQ(graphs_.highest, 1);
  EXPECT_EQ(g_deleted, 3);
}

TEST_F(Handles, ResizeKeepsRecordAndCreationOrder) {
  InitGraphs();
  Handle a = AddHandle(&graphs_, -1), b = AddHandle(&graphs_, -1), c = AddHandle(&graphs_, -1);
  GetRecordAs<TestRecord>(&graphs_, b)->payload = 1234;
  // The record may move; the payload must survive and recordSize must show the new size.
  ASSERT_EQ(ResizeHandleRecord(&graphs_, b, 100000), 0);
  auto* moved = GetRecordAs<TestRecord>(&graphs_, b);
  EXPECT_EQ(moved->payload, 1234);
  EXPECT_EQ(moved->header.recordSize, 100000);
  std::vector<Handle> order;
  // The list runs from head.next to the tail sentinel in creation order, and each node's record
  // carries the node's Handle.
  for (HandleListNode* n = graphs_.list.head.next; n != &graphs_.list.tail; n = n->next) {
    order.push_back(n->handle);
    EXPECT_EQ(static_cast<HandleRecord*>(n->record)->handle, n->handle);
  }
  EXPECT_EQ(order, (std::vector<Handle>{a, b, c}));
}

TEST_F(Handles, PendingLoadsAreCancelledBeforeDelete) {
  InitGraphs();
  // Static, so the captureless hook lambda can write it.
  static int cancelled = -1;
  vx::SetPendingLoadHooks({[](int32_t id) { cancelled = id; return 0; }, nullptr});
  Handle h = AddHandle(&graphs_, -1);
  // 31 is the load id later passed to the cancel hook.
  ASSERT_EQ(BeginRecordLoad(&graphs_, h, 31), 0);
  EXPECT_EQ(GetHandleRecord(&graphs_, h)->pendingLoads, 1);
  EXPECT_EQ(DeleteHandle(&graphs_, h), 0);
  EXPECT_EQ(cancelled, 31);
  // The hooks are cleared so other tests delete without them.
  vx::SetPendingLoadHooks({});
}
