// A gtest fixture on one of the boards of attached_board.h: the test fails on any finding the
// models report during it, so that a wrong access shows even where no expectation looks.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/attached_board.h"

namespace test_support {

template <class Board = ClockedBoard>
class BoardTest : public ::testing::Test, protected Board {
 protected:
  void TearDown() override {
    EXPECT_TRUE(this->board.diagnostics().empty()) << this->board.diagnostics().describe();
  }
};

}  // namespace test_support
