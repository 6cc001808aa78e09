/*
 * Creates owner-only System V queues and tries to set their byte limit.
 */
#include "base/message_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

int CreateOwnerQueue(long bytes) {
  const int queue = msgget(IPC_PRIVATE, IPC_CREAT | kOwnerQueueMode);
  if (queue < 0) return -1;
  struct msqid_ds info;
  // Zero or negative bytes, a failed IPC_STAT or a failed IPC_SET all leave the system default.
  if (bytes > 0 && msgctl(queue, IPC_STAT, &info) == 0) {
    info.msg_qbytes = static_cast<msglen_t>(bytes);
    msgctl(queue, IPC_SET, &info);
  }
  return queue;
}
