// One embedded interpreter per test binary, and the helpers the unit tests share.
#pragma once
#include "runtime/host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/context.h"
#include "runtime/reference.h"

namespace pelorim::testing {

// Runs Python source in `globals` (a fresh namespace when none is given, with the built-ins)
// and returns that namespace, so tests can make the odd objects they need in a line of Python.
Ref run_python(const char* source, const Ref& globals = Ref());

// The value `name` bound in the namespace `run_python` returned.
Ref value_of(const Ref& namespace_, const char* name);

// An interned, pre-hashed name, as the module's constant table makes them.
Ref name(const char* text);

// Asserts a host exception is pending with this type name and message, and clears it.
void expect_pending(const char* type_name, const std::string& message);

// The repr of what `operation` gave, or "raised Type: message" when it threw; either way
// nothing is left pending. Lets a test compare two ways of doing the same thing.
std::string outcome(const std::function<Ref()>& operation);

// Clears any pending exception and fails the test when there was one.
void expect_no_pending();

// A fixture that gives each test a module-like namespace and a Context over it, and checks
// that no exception is left pending after the test.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Ref globals_;
  Ref builtins_;
  Ref empty_tuple_;
  Ref one_;
  Ref import_name_;
  int ticks_ = 0;
  Context context_{};
};

}  // namespace pelorim::testing
