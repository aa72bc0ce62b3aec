// Starts the script engine once per test program, before any test makes a thread.
#pragma once

#include <gtest/gtest.h>

#include "platform/JsEngine.h"

class ScriptEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(platform::initializeScriptEngine()); }
  void TearDown() override { platform::shutdownScriptEngine(); }
};

// Inline, so a program whose several test files include this registers the engine once.
inline const ::testing::Environment* const kScriptEngineEnvironment =
    ::testing::AddGlobalTestEnvironment(new ScriptEngineEnvironment);
