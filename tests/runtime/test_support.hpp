#pragma once
// Runs coroutine test bodies on a real multi-threaded runtime.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace pelorin::runtime::testing {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : rt(4) { rt.start(); }
  ~RuntimeTest() override {
    rt.stop();
    rt.join();
  }
  template <class F>
  void run(F&& body) {
    rt.block_on(std::forward<F>(body)());
  }
  Runtime rt;
};

}  // namespace pelorin::runtime::testing

// ASSERT_* returns, which a coroutine cannot; this ends the test body instead.
#define CO_ASSERT(cond, msg)                                  \
  do {                                                        \
    if (!(cond)) {                                            \
      ADD_FAILURE() << "Assertion failed: " #cond " " << msg; \
      co_return;                                              \
    }                                                         \
  } while (0)
