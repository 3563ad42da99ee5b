/*
 * Keeps the mark in a thread-local flag; taking it resets it to false.
 */
#include "store/lock_wait.h"

#include <utility>

namespace qv::store {

namespace {
thread_local bool locked_out = false;
}  // namespace

void NoteLockedOut() { locked_out = true; }

bool TakeLockedOut() { return std::exchange(locked_out, false); }

}  // namespace qv::store
