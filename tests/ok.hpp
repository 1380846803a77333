// Assertions on the project's Result and Status values that print the error's text.
#pragma once

#include <utility>

#include <gtest/gtest.h>

// Unwraps a Result into a new variable or fails the test with the error's text.
#define ASSIGN_OK(var, expr)                                       \
  auto var##_result = (expr);                                      \
  ASSERT_TRUE(var##_result) << #expr << ": " << var##_result.error().Text(); \
  auto var = std::move(*var##_result)

#define ASSERT_OK(expr)                                                    \
  do {                                                                     \
    auto qyl_ok_ = (expr);                                                 \
    ASSERT_TRUE(qyl_ok_) << #expr << ": " << qyl_ok_.error().Text();       \
  } while (0)

#define EXPECT_OK(expr)                                                    \
  do {                                                                     \
    auto qyl_ok_ = (expr);                                                 \
    EXPECT_TRUE(qyl_ok_) << #expr << ": " << qyl_ok_.error().Text();       \
  } while (0)
