/*
 * Guards a check of a password or code with two limits, one keyed by address and one by account.
 * begin reserves a place in both and returns an Attempt, which the caller ends with failed or
 * passed, or drops, so that the destructor releases both. limits_ is non-null while the
 * reservation is open; whichever exit comes first clears it, so the reservation is settled once.
 * Bearer tokens take a shorter path that reserves nothing and counts against the address alone.
 */
#include "api/guess_limits.h"

#include <utility>

#include "core/log.h"
#include "core/text.h"

namespace qv::api {

GuessLimits::Attempt::Attempt(GuessLimits* limits, RequestSource source, std::string user,
                              std::string_view check)
    : limits_(limits), source_(std::move(source)), user_(std::move(user)), check_(check) {}

// Nulling the source's pointer makes its destructor return early; otherwise moving the Attempt out
// of begin would release the reservation twice.
GuessLimits::Attempt::Attempt(Attempt&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)),
      source_(std::move(other.source_)),
      user_(std::move(other.user_)),
      check_(std::move(other.check_)) {}

GuessLimits::Attempt::~Attempt() {
  if (limits_ == nullptr) return;
  limits_->addresses_.releaseLoginAttempt(source_.AddressKey());
  limits_->accounts_.release(limits_->AccountKey(source_, user_));
}

void GuessLimits::Attempt::failed(std::string_view reason) {
  if (limits_ == nullptr) return;
  // Cleared first, so the destructor and a second failed or passed do nothing; the two record
  // calls below settle the attempt instead.
  GuessLimits* limits = std::exchange(limits_, nullptr);
  const std::string from = source_.address.empty() ? "unknown" : source_.address;
  const std::string who = QuoteForLog(user_);
  Log("authentication failed from {} for {} ({}: {})", from, who, check_, reason);
  if (limits->addresses_.recordLoginFail(source_.AddressKey())) {
    Log("authentication locked from {} for {} ({} failures from this address, locked for {} s)",
        from, who, LoginThrottle::kMaxFailures, LoginThrottle::kLockTime.count());
  }
  if (limits->accounts_.recordFailure(limits->AccountKey(source_, user_))) {
    Log("authentication slowed from {} for {} ({} failures of this account, waits up to {} s)",
        from, who, AccountSlowdown::kFreeFailures, AccountSlowdown::kMaxWait.count());
  }
}

void GuessLimits::Attempt::passed(bool forget_address) {
  if (limits_ == nullptr) return;
  GuessLimits* limits = std::exchange(limits_, nullptr);
  if (forget_address) {
    limits->addresses_.clearLoginFail(source_.AddressKey());
  } else {
    // The address's earlier failures stay counted here; only this reservation is given back.
    limits->addresses_.releaseLoginAttempt(source_.AddressKey());
  }
  limits->accounts_.recordSuccess(limits->AccountKey(source_, user_));
}

Result<GuessLimits::Attempt> GuessLimits::begin(const RequestSource& source, std::string user,
                                                std::string_view check) {
  const std::string address_key = source.AddressKey();
  if (auto open = addresses_.checkLoginLock(address_key); !open) {
    return std::unexpected(open.error());
  }
  if (auto open = accounts_.begin(AccountKey(source, user)); !open) {
    // No Attempt exists yet to undo the address's reservation, so it is released by hand.
    addresses_.releaseLoginAttempt(address_key);
    return std::unexpected(open.error());
  }
  return Attempt(this, source, std::move(user), check);
}

Status GuessLimits::tokenAllowed(const RequestSource& source) {
  return addresses_.checkLocked(source.AddressKey());
}

void GuessLimits::tokenFailed(const RequestSource& source, std::string_view reason) {
  const std::string from = source.address.empty() ? "unknown" : source.address;
  Log("authentication failed from {} for \"\" (api token: {})", from, reason);
  if (addresses_.recordLoginFail(source.AddressKey(), false)) {
    Log("authentication locked from {} for \"\" ({} failures from this address, locked for {} s)",
        from, LoginThrottle::kMaxFailures, LoginThrottle::kLockTime.count());
  }
}

// "admin" gives "tunnel admin" or "local admin". The address is not part of the key, so failures
// from several addresses add up on one account.
std::string GuessLimits::AccountKey(const RequestSource& source, const std::string& user) const {
  return (source.through_tunnel ? "tunnel " : "local ") + user;
}

}  // namespace qv::api
