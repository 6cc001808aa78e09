/*
 * Implements the two notice boards, each a heap array of six 120-byte slots guarded by its own
 * lock. Start allocates them and sets started_; Release frees them and clears it. Post writes into
 * the board's next slot round-robin and marks it used. Format walks the administrator board, then
 * a separator line, then the user board, then the closing line, all into one caller buffer. Clear
 * and Release also reset next and the used flags, so an emptied board lists nothing.
 */
#include "ext/message_board.h"

#include <string.h>

#include <new>
#include <utility>

namespace {

constexpr char kDisabled[] = "550 BBS is disabled\r\n";
constexpr char kSeparator[] = "200-========\r\n";
constexpr char kClosing[] = "200 .\r\n";
constexpr size_t kSeparatorLength = sizeof(kSeparator) - 1;
constexpr size_t kClosingLength = sizeof(kClosing) - 1;

// Appends text when it fits with its NUL; returns the new length.
size_t Append(char* buffer, size_t size, size_t used, const char* text, size_t length) {
  // Refuses rather than truncates. With size 10 and used 7, a 3-byte text needs 11 bytes, so it is
  // dropped whole and the buffer is left unchanged.
  if (used + length + 1 > size) return used;
  memcpy(buffer + used, text, length);
  used += length;
  buffer[used] = '\0';
  return used;
}

}  // namespace

KZ_BBSBoard::KZ_BBSBoard() = default;

KZ_BBSBoard::~KZ_BBSBoard() { Release(); }

bool KZ_BBSBoard::Start() {
  Release();
  // Both arrays are allocated before either lock is taken. If either allocation fails, false comes
  // back with both boards still released by the call above.
  std::unique_ptr<char[]> admin_slots(new (std::nothrow) char[kSlots * kSlotBytes]());
  std::unique_ptr<char[]> user_slots(new (std::nothrow) char[kSlots * kSlotBytes]());
  if (!admin_slots || !user_slots) return false;
  {
    KZ_LockGuard guard(admin_.lock);
    admin_.slots = std::move(admin_slots);
  }
  {
    KZ_LockGuard guard(user_.lock);
    user_.slots = std::move(user_slots);
  }
  // Set only once both boards hold their slots, so Post and Format then see a started board.
  started_.store(true);
  return true;
}

void KZ_BBSBoard::Release() {
  // Cleared before the slots go, so Post, Clear and Format fall back to refusing or to the
  // disabled line.
  started_.store(false);
  for (Board* board : {&admin_, &user_}) {
    KZ_LockGuard guard(board->lock);
    board->slots.reset();
    board->next = 0;
    memset(board->used, 0, sizeof(board->used));
  }
}

bool KZ_BBSBoard::Post(bool administrator, const char* text, size_t length) {
  if (!started_.load() || text == nullptr || length < 1 ||
      length > static_cast<size_t>(kMessageMax)) {
    return false;
  }
  Board& board = administrator ? admin_ : user_;
  KZ_LockGuard guard(board.lock);
  if (!board.slots) return false;
  // next stays in 0..kSlots-1, so the slot lies inside the array. A length of at most kMessageMax
  // leaves slot[length] for the NUL.
  char* slot = board.slots.get() + board.next * kSlotBytes;
  // Every reader gets the board as reply lines: a carriage return inside a
  // post would let one user end a line of another's listing.
  for (size_t i = 0; i < length; ++i) slot[i] = text[i] == '\r' ? ' ' : text[i];
  slot[length] = '\0';
  board.used[board.next] = true;
  // After six posts next wraps to 0, so the seventh post overwrites the oldest message.
  board.next = (board.next + 1) % kSlots;
  return true;
}

void KZ_BBSBoard::Empty(Board& board) {
  KZ_LockGuard guard(board.lock);
  if (board.slots) memset(board.slots.get(), 0, kSlots * kSlotBytes);
  memset(board.used, 0, sizeof(board.used));
  board.next = 0;
}

void KZ_BBSBoard::Clear() {
  if (!started_.load()) return;
  Empty(admin_);
  Empty(user_);
}

size_t KZ_BBSBoard::FormatBoard(Board& board, char* buffer, size_t size, size_t used,
                                size_t reserve) {
  KZ_LockGuard guard(board.lock);
  if (!board.slots) return used;
  for (int k = 0; k < kSlots; ++k) {
    // Starting at next visits the oldest first. With next 2 and every slot used, the order is 2,
    // 3, 4, 5, 0, 1.
    const uint32_t index = (board.next + k) % kSlots;
    if (!board.used[index]) continue;
    const char* message = board.slots.get() + index * kSlotBytes;
    const size_t length = strnlen(message, kMessageMax);
    if (length == 0) continue;
    // The first message that does not fit ends the listing, even if later ones are shorter, so the
    // listed messages stay consecutive.
    if (size - used < static_cast<size_t>(kFormatLineRoom)) break;
    if (used + 4 + length + 2 + reserve > size) break;
    used = Append(buffer, size, used, "200-", 4);
    used = Append(buffer, size, used, message, length);
    used = Append(buffer, size, used, "\r\n", 2);
  }
  return used;
}

int KZ_BBSBoard::Format(char* buffer, size_t size) {
  if (buffer == nullptr) return -2;
  if (size < static_cast<size_t>(kFormatMinSize)) return -1;
  buffer[0] = '\0';
  if (!started_.load()) {
    // When the board is not started, the reply is the 550 line alone.
    return static_cast<int>(Append(buffer, size, 0, kDisabled, sizeof(kDisabled) - 1));
  }
  // Each board leaves room for the lines that must follow it, so that a
  // long board never crowds out the separator or the closing line.
  size_t used = FormatBoard(admin_, buffer, size, 0, kSeparatorLength + kClosingLength + 1);
  used = Append(buffer, size, used, kSeparator, kSeparatorLength);
  used = FormatBoard(user_, buffer, size, used, kClosingLength + 1);
  used = Append(buffer, size, used, kClosing, kClosingLength);
  return static_cast<int>(used);
}
