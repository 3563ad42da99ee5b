// A callable passed by reference: it runs the caller's own object, state and all.
#include "core/function_ref.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qv {
namespace {

int CallTwice(FunctionRef<int(int)> f) { return f(1) + f(2); }

TEST(FunctionRef, CallsTheCallersObjectItself) {
  int calls = 0;
  EXPECT_EQ(CallTwice([&calls](int x) {
              ++calls;
              return x * 10;
            }),
            30);
  EXPECT_EQ(calls, 2);

  // A callable object that is not copyable is called where it is, never copied.
  struct Counter {
    std::unique_ptr<int> seen = std::make_unique<int>(0);
    int operator()(int x) { return *seen += x; }
  } counter;
  EXPECT_EQ(CallTwice(counter), 4);
  EXPECT_EQ(*counter.seen, 3);
}

TEST(FunctionRef, PassesReferencesAndMoveOnlyArguments) {
  std::string text = "a";
  auto add_b = [](std::string& s) { s += "b"; };
  FunctionRef<void(std::string&)> append = add_b;
  append(text);
  EXPECT_EQ(text, "ab");
  auto read = [](std::unique_ptr<int> p) { return *p; };
  FunctionRef<int(std::unique_ptr<int>)> take = read;
  EXPECT_EQ(take(std::make_unique<int>(7)), 7);
}

}  // namespace
}  // namespace qv
