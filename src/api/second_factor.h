// The account's second factor: checking six-digit codes and recovery codes against the
// store, and making recovery codes. A code that passes is used up, in the store, so that of
// two requests with one code only one passes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timestamp.h"

namespace qv::store {
class Store;
struct TotpRecord;
}  // namespace qv::store

namespace qv::api {

class SecondFactor {
 public:
  // Checks codes against `clock`; `store` must outlive this.
  SecondFactor(store::Store& store, std::function<SysSeconds()> clock)
      : store_(store), clock_(std::move(clock)) {}
  SecondFactor(const SecondFactor&) = delete;
  SecondFactor& operator=(const SecondFactor&) = delete;

  // The time codes are checked against.
  SysSeconds Now() const { return clock_(); }

  enum class Verdict { kPassed, kWrong, kSpent };
  // Whether `code`, a six-digit code or an unused recovery code, passes the user's live
  // second factor; a code that passes is used up. kSpent for a code that was already used
  // (a six-digit code of a step accepted before, one that a parallel request claimed
  // first, or a recovery code used in between), kWrong for any other refusal; an error
  // only when the store fails.
  [[nodiscard]] Result<Verdict> Check(const store::TotpRecord& totp, std::string_view code);

  enum class AtLogin { kPassed, kMissing, kWrong, kSpent };
  // The second-factor step of a login whose password was right: kPassed when the user has
  // no live factor or `code` passes it, kMissing when a code is needed but none was
  // given, kSpent for a code already used, kWrong otherwise.
  [[nodiscard]] Result<AtLogin> CheckAtLogin(int64_t user_id, std::string_view code);

  struct RecoveryCodeSet {
    std::vector<std::string> codes;   // shown to the operator once
    std::vector<std::string> hashes;  // what the store keeps
  };
  // Eight new recovery codes of the form "xxxx-xxxx" with their bcrypt hashes.
  [[nodiscard]] static Result<RecoveryCodeSet> NewRecoveryCodes();

 private:
  store::Store& store_;
  const std::function<SysSeconds()> clock_;
};

}  // namespace qv::api
