// KZ_BBSBoard: the service's small in-memory notice board. It owns two
// boards of six one-line messages each, one written by administrator
// sessions and one by everyone else; a new post overwrites the oldest. Nothing
// is kept on disk.
//
// Threads: the service's start and stop sequence calls Start and Release
// while no session runs; session workers call Post, Clear and Format at any
// time. Each board has its own lock, and no operation holds both at once.
#ifndef ZORVA_EXT_MESSAGE_BOARD_H
#define ZORVA_EXT_MESSAGE_BOARD_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/lock.h"

class KZ_BBSBoard {
 public:
  static constexpr int kSlots = 6;
  // Bytes of one slot: a message of up to kMessageMax characters and its NUL.
  static constexpr int kSlotBytes = 120;
  static constexpr int kMessageMax = kSlotBytes - 1;
  // Format refuses smaller buffers.
  static constexpr int kFormatMinSize = 100;
  // Format stops adding messages once less than this much room is left.
  static constexpr int kFormatLineRoom = 140;

  KZ_BBSBoard();
  virtual ~KZ_BBSBoard();
  KZ_BBSBoard(const KZ_BBSBoard&) = delete;
  KZ_BBSBoard& operator=(const KZ_BBSBoard&) = delete;

  // Allocates both boards empty (dropping any earlier messages); false when
  // the memory cannot be had.
  bool Start();
  // Frees both boards; the board is then not started.
  void Release();
  bool IsStarted() const { return started_.load(); }

  // Adds a message of 1..kMessageMax bytes to the administrator board or the
  // user board. False when not started or the text does not fit.
  bool Post(bool administrator, const char* text, size_t length);
  // Empties both boards.
  void Clear();
  // Writes the multi-line "200-" reply of both boards, administrator board
  // first, each oldest first, into buffer (NUL-terminated). Returns the
  // length, -1 when size is below kFormatMinSize, -2 without a buffer.
  int Format(char* buffer, size_t size);

 private:
  struct Board {
    KZ_Lock lock;
    uint32_t next = 0;
    bool used[kSlots] = {};
    std::unique_ptr<char[]> slots;
  };

  static void Empty(Board& board);
  // Appends the board's messages, oldest first, while room is left and
  // reserve bytes stay free behind them; returns the new length.
  static size_t FormatBoard(Board& board, char* buffer, size_t size, size_t used,
                            size_t reserve);

  std::atomic<bool> started_{false};
  Board admin_;
  Board user_;
};

#endif
