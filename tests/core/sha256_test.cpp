// SHA-256 as hex: the published test vectors, whole or fed in pieces.
#include "core/sha256.h"

#include <gtest/gtest.h>

#include "support/assertions.h"

namespace qv {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesDigestAsTheWhole) {
  const std::string whole = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 sha;
  for (std::size_t i = 0; i < whole.size(); i += 5) sha.Update(whole.substr(i, 5));
  auto hex = sha.HexDigest();
  ASSERT_OK(hex);
  EXPECT_EQ(*hex, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(*hex, Sha256Hex(whole));
}

}  // namespace
}  // namespace qv
