// A real queue manager for a suite of queue-layer tests: started once per
// test suite (fresh temporary KX_HOME, free port, KX_HOME and KXSERVER set
// so that either connection library reaches it), stopped and removed after
// the suite, also when a test fails. Tests keep apart by using dynamic
// queues of their own.
#ifndef ZEPH_TESTS_QUEUE_TEST_SUPPORT_H
#define ZEPH_TESTS_QUEUE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <memory>

#include "kx_fixture.h"

namespace zeph::testing {

class QueueManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    queue_manager_ = std::make_unique<kx::test::QueueManagerFixture>();
  }
  static void TearDownTestSuite() { queue_manager_.reset(); }

  // The queue manager's name, NUL-terminated.
  static const char* qmgr_name() { return queue_manager_->name().c_str(); }

 private:
  static inline std::unique_ptr<kx::test::QueueManagerFixture> queue_manager_;
};

}  // namespace zeph::testing

#endif  // ZEPH_TESTS_QUEUE_TEST_SUPPORT_H
