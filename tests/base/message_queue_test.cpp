/*
 * Checks that a queue from CreateOwnerQueue has mode 0600 and the requested byte limit, and that a
 * child run through RunUnprivileged gets EACCES both taking and planting a message. The owner then
 * reads back the wake-up it queued first.
 */
#include "base/message_queue.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "support/unprivileged_child.h"

namespace {

struct Message {
  long type;
  char text[8];
};

// Removes the queue at the end of the test.
struct QueueGuard {
  int id;
  ~QueueGuard() {
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
  }
};

constexpr int kRefused = 1;
constexpr int kAllowed = 2;

TEST(OwnerQueue, OnlyItsOwnerMayReadOrWriteIt) {
  constexpr long kBytes = 4096;
  QueueGuard queue{CreateOwnerQueue(kBytes)};
  ASSERT_GE(queue.id, 0);
  struct msqid_ds info;
  ASSERT_EQ(msgctl(queue.id, IPC_STAT, &info), 0);
  EXPECT_EQ(info.msg_perm.mode & 0777, 0600u);
  EXPECT_EQ(info.msg_qbytes, static_cast<msglen_t>(kBytes));

  Message wake{7, "wake"};
  ASSERT_EQ(msgsnd(queue.id, &wake, sizeof(wake.text), IPC_NOWAIT), 0);
  // Another account can neither take the wake-up nor plant one.
  const int id = queue.id;
  auto other_user = [id](bool receive) {
    Message m{7, "x"};
    const int r = receive ? static_cast<int>(msgrcv(id, &m, sizeof(m.text), 0, IPC_NOWAIT))
                          : msgsnd(id, &m, sizeof(m.text), IPC_NOWAIT);
    // Success, or any error other than EACCES, counts as allowed, so only a permission refusal
    // passes.
    return r < 0 && errno == EACCES ? kRefused : kAllowed;
  };
  const int receive = RunUnprivileged([&] { return other_user(true); });
  const int send = RunUnprivileged([&] { return other_user(false); });
  if (receive == kCannotDropRights) GTEST_SKIP() << "cannot give up the superuser's rights";
  EXPECT_EQ(receive, kRefused);
  EXPECT_EQ(send, kRefused);

  // The wake-up sent before the children ran must still be queued, which shows the refused receive
  // removed nothing.
  Message got{};
  ASSERT_EQ(msgrcv(queue.id, &got, sizeof(got.text), 0, IPC_NOWAIT),
            static_cast<ssize_t>(sizeof(got.text)));
  EXPECT_STREQ(got.text, "wake");
}

}  // namespace
