// One-time codes against the published SHA-1 test vectors, the skew window, replay
// refusal, Base32 and the enrolment URI and QR image.
#include "auth/totp.h"

#include <gtest/gtest.h>

#include "auth/qr_svg.h"
#include "support/assertions.h"

namespace qv::auth {
namespace {

// The raw key bytes, as TotpCode and MatchTotp take them; the Base32 form of the same key appears
// in the round trip below.
const std::string kRfcKey = "12345678901234567890";

SysSeconds At(int64_t unix_seconds) { return SysSeconds{std::chrono::seconds{unix_seconds}}; }

// Codes are compared as text, so the leading zeros of "081804" and "005924" must survive. The last
// time, 20000000000, does not fit in 32 bits.
TEST(Totp, PublishedSha1VectorsLastSixDigits) {
  // The reference values are eight digits; six-digit codes are their last six.
  const struct {
    int64_t time;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TotpCode(kRfcKey, TotpStep(At(c.time))), c.code) << c.time;
  }
}

// With 30-second steps, 1111111111 lies one second into step 37037037, so codes of steps 37037036
// to 37037038 are accepted if newer than last_used. The result is the step that matched, not the
// current one, so that it can serve as the next last_used.
TEST(Totp, AcceptsOneStepEitherWayAndNothingUsedBefore) {
  const SysSeconds now = At(1111111111);
  const int64_t step = TotpStep(now);
  const struct {
    int64_t code_step, last_used;
    std::optional<int64_t> want;
  } cases[] = {
      {step, 0, step},
      {step - 1, 0, step - 1},
      {step + 1, 0, step + 1},
      {step - 2, 0, {}},
      {step + 2, 0, {}},
      {step, step, {}},
      {step + 1, step, step + 1},
      {step - 1, step - 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchTotp(kRfcKey, TotpCode(kRfcKey, c.code_step), now, c.last_used), c.want)
        << c.code_step - step << " last " << c.last_used - step;
  }
  // The right code at this time is "050471". Each of these is a near miss, and a lenient number
  // parser would read " 50471" and "+50471" as the same value.
  for (const char* bad : {"", "05047", "0504711", "05047a", " 50471", "+50471"}) {
    EXPECT_EQ(MatchTotp(kRfcKey, bad, now, 0), std::nullopt) << bad;
  }
}

// A last_used beyond step + 1 cannot come from a code accepted at this time, so it is ignored. If
// it counted, a last step 40000 ahead would refuse every code for 1200000 seconds, almost fourteen
// days.
TEST(Totp, ALastStepBeyondTheWindowIsStaleAndFutureCodesAreRefused) {
  const SysSeconds now = At(1111111111);
  const int64_t step = TotpStep(now);
  EXPECT_EQ(TotpNewestStep(now), step + 1);
  const struct {
    int64_t code_step, last_used;
    std::optional<int64_t> want;
  } cases[] = {
      // A clock that ran ahead left these behind: they no longer block today's codes.
      {step, step + 2, step},
      {step - 1, step + 40000, step - 1},
      {step + 1, step + 2, step + 1},
      // Inside the window the last step still refuses itself and older ones.
      {step + 1, step + 1, {}},
      {step, step + 1, {}},
      // A code for a far step is never accepted, whatever was used before.
      {step + 40000, 0, {}},
      {step + 40000, step + 2, {}},
      {step - 40000, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchTotp(kRfcKey, TotpCode(kRfcKey, c.code_step), now, c.last_used), c.want)
        << c.code_step - step << " last " << c.last_used - step;
  }
}

// MatchTotp answers a reused code and a wrong one alike, with nothing; this function tells them
// apart. A code is spent if its step is inside the window and not newer than last_used, so step -
// 1 is spent once step was used. Outside the window, or with a stale last_used, the answer is
// false.
TEST(Totp, ACodeOfAUsedStepIsSpentAndOthersAreNot) {
  const SysSeconds now = At(1111111111);
  const int64_t step = TotpStep(now);
  const struct {
    int64_t code_step, last_used;
    bool want;
  } cases[] = {
      {step, step, true},       {step - 1, step, true},      {step - 1, step - 1, true},
      {step + 1, step, false},  {step, step - 1, false},     {step - 2, step, false},
      {step, 0, false},         {step, step + 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TotpCodeSpent(kRfcKey, TotpCode(kRfcKey, c.code_step), now, c.last_used), c.want)
        << c.code_step - step << " last " << c.last_used - step;
  }
  EXPECT_FALSE(TotpCodeSpent(kRfcKey, "12345", now, step));
}

// The encoder writes upper case without padding; the decoder takes either case but refuses "=",
// blanks and digits outside the alphabet, such as "1". One byte needs two characters of five bits,
// hence "MY".
TEST(Totp, Base32RoundTripsAndRefusesOtherCharacters) {
  EXPECT_EQ(Base32Encode(kRfcKey), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(Base32Encode("f"), "MY");
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(Base32Decode("mzxw6ytboi"), "foobar");
  EXPECT_EQ(Base32Decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), kRfcKey);
  for (const char* bad : {"MZXW6YTBOI=", "MZ1", "M Y", "é"}) {
    EXPECT_EQ(Base32Decode(bad), std::nullopt) << bad;
  }
}

TEST(Totp, NewSecretsAreTwentyRandomBytes) {
  auto a = NewTotpSecret();
  auto b = NewTotpSecret();
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Twenty bytes are 160 bits, which at five bits a character fill exactly 32 characters.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(Base32Decode(*a)->size(), kTotpSecretBytes);
  EXPECT_NE(*a, *b);
}

// The space becomes "%20" and the ampersand "%26"; left bare, the ampersand could be read as the
// start of another parameter.
TEST(Totp, UriEscapesTheLabelAndQrImageIsSvg) {
  EXPECT_EQ(TotpURI("Quorvane", "ops team&co", "ABC"),
            "otpauth://totp/Quorvane:ops%20team%26co?secret=ABC&issuer=Quorvane&algorithm=SHA1"
            "&digits=6&period=30");
  auto svg = QrSvg("otpauth://totp/Quorvane:admin?secret=ABC");
  ASSERT_OK(svg);
  EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "));
  EXPECT_TRUE(svg->ends_with("</svg>"));
  EXPECT_NE(svg->find("<path fill=\"#000\" d=\"M"), std::string::npos);
  EXPECT_FALSE(QrSvg(std::string(8000, 'x')).has_value());  // beyond the largest symbol
}

}  // namespace
}  // namespace qv::auth
