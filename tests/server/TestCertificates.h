// Test helper: the certificates of the test authority, made once for a test suite by the
// certificate script (an authority "ca" with "server", "console" and "subscriber" certificates,
// and a "stranger" from another authority).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/runtime/ChildProcess.h"
#include "tests/runtime/ScratchDirectory.h"

class TestCertificates {
 public:
  // In SetUpTestSuite and TearDownTestSuite.
  static void make() {
    directory() = std::make_unique<ScratchDirectory>();
    ASSERT_EQ(runScript(std::string("sh ") + VESSIK_CERTIFICATE_SCRIPT + " " + path()), 0)
        << "the certificates could not be made";
  }
  static void remove() { directory().reset(); }

  static std::string path() { return directory()->path(); }
  static std::string certificate(const std::string& name) {
    return directory()->file(name + ".pem");
  }
  static std::string key(const std::string& name) { return directory()->file(name + ".key"); }

 private:
  static std::unique_ptr<ScratchDirectory>& directory() {
    static std::unique_ptr<ScratchDirectory> made;
    return made;
  }
};
