// The common headers and GoogleTest, for the test programs.
#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
