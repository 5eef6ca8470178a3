// The one-copy-at-a-time claim across processes: a live holder in another process keeps the
// claim, and a holder killed outright (no chance to clean up) leaves nothing behind that
// refuses the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/window.h"

namespace {

// A child process that claims the name, reports the claim's result on a pipe and then
// waits until it is killed.
struct Holder {
  pid_t pid = -1;
  int result = -3;  // the child's ClaimInstance result; -3 when it never reported

  explicit Holder(const std::u16string& name) {
    int report[2];
    if (pipe(report) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(report[0]);
      int claim = vx::platform::ClaimInstance(name.c_str());
      char byte = claim >= 0 ? 1 : static_cast<char>(claim);
      if (write(report[1], &byte, 1) != 1) _exit(2);
      for (;;) pause();
    }
    close(report[1]);
    char byte = 0;
    if (pid > 0 && read(report[0], &byte, 1) == 1) result = byte == 1 ? 0 : byte;
    close(report[0]);
  }
  // SIGKILL and reap; true when the child died of it.
  bool Kill() {
    if (pid <= 0) return false;
    kill(pid, SIGKILL);
    int status = 0;
    pid_t reaped = waitpid(pid, &status, 0);
    pid = -1;
    return reaped > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  ~Holder() { Kill(); }
};

TEST(InstanceClaim, ALiveHolderBlocksAndOneKilledOutrightLeavesTheClaimFree) {
  // Named after this process, so that test runs side by side do not meet.
  std::u16string base = u"vexil-test-instance-";
  for (char c : std::to_string(getpid())) base += char16_t(c);
  struct Case {
    const char* name;
    std::u16string className;
  } cases[] = {{"a short class name", base}, {"a class name too long for a socket name", base + std::u16string(200, u'z')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Holder first(c.className);
      ASSERT_EQ(first.result, 0) << "the first copy could not claim the name";
      EXPECT_EQ(vx::platform::ClaimInstance(c.className.c_str()), -1) << "a live holder must refuse the claim";
      // The refusal itself leaves nothing behind: the holder still has it.
      EXPECT_EQ(vx::platform::ClaimInstance(c.className.c_str()), -1);
      ASSERT_TRUE(first.Kill()) << "the first copy did not die of SIGKILL";
    }
    int claim = vx::platform::ClaimInstance(c.className.c_str());
    EXPECT_GE(claim, 0) << "a copy killed with SIGKILL still blocks the next start";
    // And now this process holds it: another copy is refused.
    Holder second(c.className);
    EXPECT_EQ(second.result, -1) << "a copy started while this one holds the claim was not refused";
    EXPECT_TRUE(second.Kill());
    vx::platform::ReleaseInstance(claim);
    // Released: a new copy claims it again.
    Holder third(c.className);
    EXPECT_EQ(third.result, 0);
  }
}

}  // namespace
