// What a piece of code writes to standard output at a given verbosity.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

// Runs f with standard output captured at the verbosity given and returns what it wrote; the
// verbosity goes back to the program's default (1) afterwards.
template <class F>
std::string output_at(int verbosity, F f) {
  log_set_verbosity(verbosity);
  testing::internal::CaptureStdout();
  f();
  std::string out = testing::internal::GetCapturedStdout();
  log_set_verbosity(1);
  return out;
}
