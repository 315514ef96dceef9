#pragma once
// The whole asynchronous kit: runtime, tasks, channels, watch, oneshot,
// select, timeout and clocks. See docs/architecture.md for the usage rules.

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/channel.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/join_set.hpp"
#include "vpntolvek/async/notify.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/async/semaphore.hpp"
#include "vpntolvek/async/task.hpp"
#include "vpntolvek/async/timeout.hpp"
#include "vpntolvek/async/watch.hpp"
