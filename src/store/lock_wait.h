// Waiting for a database file that another process holds locked.
//
// Every statement waits at most kLockWait for SQLite's file lock (its busy timeout), and
// every caller at most as long for the store's own connection, so a foreign lock costs
// each request a few seconds, never a queue of them. A statement that gives up fails
// with ErrorKind::kBusy and marks its thread, so that the layer answering the request
// can report a busy database whatever the code in between made of the failure.
#pragma once

#include <chrono>

namespace qv::store {

inline constexpr std::chrono::milliseconds kLockWait{5000};

// Marks this thread: a statement gave up on a locked database.
void NoteLockedOut();
// Whether this thread was marked since the last call; clears the mark.
bool TakeLockedOut();

}  // namespace qv::store
