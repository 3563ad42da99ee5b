// Assertions on Result/Status values that read like the behaviour they check.
#pragma once

#include <gtest/gtest.h>

#include "core/error.h"

// Passes when the Result/Status holds a value; otherwise shows the error text.
#define ASSERT_OK(expr)                                                                \
  do {                                                                                 \
    const auto& qv_result_ = (expr);                                                   \
    ASSERT_TRUE(qv_result_.has_value()) << #expr << ": " << qv_result_.error().text(); \
  } while (0)
#define EXPECT_OK(expr)                                                                \
  do {                                                                                 \
    const auto& qv_result_ = (expr);                                                   \
    EXPECT_TRUE(qv_result_.has_value()) << #expr << ": " << qv_result_.error().text(); \
  } while (0)

// Passes when the Result/Status failed with an error of `kind` (also when wrapped).
#define EXPECT_ERROR_IS(expr, kind)                                                         \
  do {                                                                                      \
    const auto& qv_result_ = (expr);                                                        \
    ASSERT_FALSE(qv_result_.has_value()) << #expr << " succeeded";                          \
    EXPECT_TRUE(qv_result_.error().Is(kind)) << #expr << ": " << qv_result_.error().text(); \
  } while (0)
