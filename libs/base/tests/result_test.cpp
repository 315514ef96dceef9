// CO_RETURN_IF_ERROR in real Asio coroutines: each awaited step suspends
// once before it answers, so the checks run in a coroutine frame resumed
// from the event loop, as they do in the agent.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::base {
namespace {

namespace asio = boost::asio;

// A typed error with no cause, used to show the conversion to Error inside a coroutine.
struct DiskFull {
  std::string message() const { return "no space left on device"; }
  std::string diagnostic() const { return "DiskFull"; }
};

// An awaited step that answers `answer` after one trip through the loop.
template <class T>
asio::awaitable<T> later(T answer) {
  auto executor = co_await asio::this_coro::executor;
  // Posting to the executor suspends the coroutine and queues its resumption, so the caller is
  // continued from the loop and not straight from its first call. The answer was taken by value
  // and lives in the coroutine frame across the suspension.
  co_await asio::post(executor, asio::use_awaitable);
  co_return answer;
}

// Runs a coroutine to its end on a private loop and hands back its result. co_spawn only queues
// the work; loop.run() does it and returns once nothing is left, by which time the completion
// handler has filled `out`. The handler may capture `out` by reference because run() ends before
// this function does.
template <class T>
T run(asio::awaitable<T> coroutine) {
  asio::io_context loop;
  std::optional<T> out;
  asio::co_spawn(loop, std::move(coroutine), [&](std::exception_ptr thrown, T value) {
    // An exception that escaped the coroutine is thrown again here and leaves through loop.run(),
    // so the calling test sees it.
    if (thrown) std::rethrow_exception(thrown);
    out.emplace(std::move(value));
  });
  loop.run();
  // value() throws if the handler never ran, so a coroutine that did not finish cannot pass for a
  // result.
  return std::move(out).value();
}

Result<int> failed(std::string message) { return std::unexpected(Error(std::move(message))); }

// Reads two numbers and adds them; `steps` counts how far it got.
asio::awaitable<Result<int>> add(Result<int> first, Result<int> second, int* steps) {
  auto a = co_await later(std::move(first));
  // Ends the coroutine with the error of `a` if there is one; the counter below then stays at 0.
  CO_RETURN_IF_ERROR(a);
  ++*steps;
  auto b = co_await later(std::move(second));
  CO_RETURN_IF_ERROR(b);
  ++*steps;
  // Both checks have passed by now, so dereferencing is valid.
  co_return *a + *b;
}

// The same, naming the failed step in front of its error; `mapped` counts
// how often the mapping was evaluated.
asio::awaitable<Result<int>> add_named(Result<int> first, Result<int> second, int* mapped) {
  auto a = co_await later(std::move(first));
  // The outer parentheses keep the comma expression together as one macro argument. It adds to the
  // counter first and then builds the Error, moving the original error in as the cause.
  CO_RETURN_IF_ERROR(a, (++*mapped, Error("failed to read the first number", std::move(a).error())));
  auto b = co_await later(std::move(second));
  CO_RETURN_IF_ERROR(b, (++*mapped, Error("failed to read the second number", std::move(b).error())));
  co_return *a + *b;
}

TEST(CoReturnIfError, ValuesPassThroughAndTheFirstErrorEndsTheCoroutine) {
  struct Case {
    const char* name;
    Result<int> first;
    Result<int> second;
    Result<int> expected;
    int steps;
  };
  const std::vector<Case> cases = [] {
    std::vector<Case> c;
    // The last number is the expected step count: 2 when both reads succeed, 0 when the first
    // fails, 1 when the second fails after the first was counted.
    c.push_back({"both read", 2, 3, 5, 2});
    c.push_back({"first fails", failed("first"), 3, failed("first"), 0});
    c.push_back({"second fails", 2, failed("second"), failed("second"), 1});
    return c;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int steps = 0;
    const auto got = run(add(c.first, c.second, &steps));
    // Has to be an ASSERT: the branches below read the expected value or error according to what
    // `got` holds, which is valid only if both agree.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error().chain(), c.expected.error().chain());
    }
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(CoReturnIfError, TheGivenErrorIsReturnedAndBuiltOnlyOnFailure) {
  int mapped = 0;
  EXPECT_EQ(run(add_named(2, 3, &mapped)).value(), 5);
  EXPECT_EQ(mapped, 0);

  const auto got = run(add_named(2, failed("not a number"), &mapped));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"failed to read the second number", "not a number"}));
  // The counter is not reset after the successful run, so 1 means that the success and the passed
  // first check evaluated no mapping.
  EXPECT_EQ(mapped, 1);
}

asio::awaitable<Result<void>> save_twice(Result<void> first, Result<void> second, int* saved) {
  auto a = co_await later(std::move(first));
  CO_RETURN_IF_ERROR(a);
  ++*saved;
  const auto b = co_await later(std::move(second));
  // `b` is const, so its error is copied into the new one and not moved as in add_named.
  CO_RETURN_IF_ERROR(b, Error("failed to save again", b.error()));
  ++*saved;
  // The coroutine's result is a Result<void> and not void, so success needs a value of its own;
  // running off the end would be undefined behaviour.
  co_return Result<void>{};
}

TEST(CoReturnIfError, WorksWithResultOfVoid) {
  int saved = 0;
  // An empty pair of braces makes a successful Result<void>.
  EXPECT_TRUE(run(save_twice({}, {}, &saved)).has_value());
  EXPECT_EQ(saved, 2);

  saved = 0;
  const auto first = run(save_twice(std::unexpected(Error("read-only")), {}, &saved));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().chain(), (std::vector<std::string>{"read-only"}));
  EXPECT_EQ(saved, 0);

  saved = 0;
  const auto second = run(save_twice({}, std::unexpected(Error("read-only")), &saved));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().chain(), (std::vector<std::string>{"failed to save again", "read-only"}));
  // The first save was counted before the second failed.
  EXPECT_EQ(saved, 1);
}

// A component's typed error lifts into the coroutine's Error, as by hand.
asio::awaitable<Result<std::string>> write_note(std::expected<std::string, DiskFull> written) {
  auto note = co_await later(std::move(written));
  // `note` holds a DiskFull, while the coroutine returns a Result with Error, so the early return
  // has to convert.
  CO_RETURN_IF_ERROR(note);
  co_return "wrote " + *note;
}

TEST(CoReturnIfError, ATypedErrorLiftsIntoTheCoroutinesError) {
  EXPECT_EQ(run(write_note(std::string("a"))).value(), "wrote a");
  const auto got = run(write_note(std::unexpected(DiskFull{})));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"no space left on device"}));
}

}  // namespace
}  // namespace vpntolvek::base
