// The four page commands over a bridge on the test's thread.

#include "commands/invoke_handler.hpp"

#include <gtest/gtest.h>

#include "../bridge/bridge_rig.hpp"
#include "vpntolvek/json/reader.hpp"

namespace vpntolvek::commands {
namespace {

using bridge::testing::BridgeRig;

// Sends page commands by name with JSON arguments through the handler, over a real bridge and a
// shell that records its calls. The handler returns whether it knows the name, and the answer
// comes separately through a reply callback. Actions fail in two shapes: a JSON string when the
// arguments cannot be decoded, and an object with a code when the bridge refuses. The recording
// shell answers a context request at once but holds the reply to an action until a test calls it.
struct RecordingShellCommands final : ShellCommands {
  void get_shell_context(std::string_view label, InvokeReply reply) override {
    calls.push_back("context " + std::string(label));
    reply({true, R"({"target":null})"});
  }
  void shell_action(std::string_view label, const json::Value&, InvokeReply reply) override {
    calls.push_back("action " + std::string(label));
    pending = std::move(reply);
  }
  std::vector<std::string> calls;
  InvokeReply pending;
};

// Calls the handler as the page labelled main. The rig lives as long as this object, so bridge
// state carries over from one call to the next.
struct Invoke {
  BridgeRig rig;
  RecordingShellCommands shell;
  std::vector<InvokeAnswer> answers;

  std::optional<InvokeAnswer> operator()(std::string_view command, std::string_view args_text) {
    auto args = json::parse(args_text);
    EXPECT_TRUE(args) << args_text;
    // Emptied first, so the count checked below belongs to this call alone.
    answers.clear();
    const bool known = invoke_handler(*rig.bridge, &shell, "main", command, *args,
                                      [this](InvokeAnswer a) { answers.push_back(std::move(a)); });
    if (!known) {
      // An unknown name is reported by the return value only. The reply must stay unused, or the
      // caller would get two answers.
      EXPECT_TRUE(answers.empty());
      return std::nullopt;
    }
    // Expects the answer before the handler returns, so this helper does not suit shell_action,
    // whose reply is held back.
    EXPECT_EQ(answers.size(), 1u) << command;
    return answers.empty() ? std::nullopt : std::optional(answers.back());
  }
};

TEST(InvokeHandler, NamesAreExact) {
  Invoke invoke;
  // Names are compared exactly: other capitals, a trailing blank, camel case and an empty name are
  // all unknown.
  for (std::string_view name : {"Get_snapshot", "get_snapshot ", "GET_SNAPSHOT", "executeAction", ""}) {
    EXPECT_FALSE(invoke(name, "{}")) << name;
  }
  auto snapshot = invoke("get_snapshot", "{}");
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->resolved);
  EXPECT_NE(snapshot->json.find(R"("sequence":"1")"), std::string::npos);
}

TEST(InvokeHandler, UndecodableActionsArePlainTexts) {
  Invoke invoke;
  // Besides missing and wrongly typed actions, this covers an extra field, a negative cursor and
  // an id whose opening brace is never closed.
  for (std::string_view args : {R"({})", R"({"action":null})", R"({"action":3})", R"({"action":[3]})",
                                R"({"action":["nope"]})", R"({"action":{"type":"beginLogin","x":1}})",
                                R"({"action":{"type":"listResources","expectedProjectionGeneration":"1","cursor":-1}})",
                                R"({"action":{"type":"selectResource","resourceId":"{6f9619ff-8b86-4d11-b42d-00c04fc964ff"}})"}) {
    auto answer = invoke("execute_action", args);
    ASSERT_TRUE(answer) << args;
    EXPECT_FALSE(answer->resolved) << args;
    auto value = json::parse(answer->json);
    ASSERT_TRUE(value) << answer->json;
    // The answer has to be valid JSON that is itself a string, not an object with a code, and its
    // text names the command.
    EXPECT_TRUE(value->is_string()) << args << ": " << answer->json;
    EXPECT_NE(value->text().find("execute_action"), std::string::npos) << value->text();
  }
  // Here the action is an array with the variant name followed by one value, where the variant has
  // two. The message has to name the variant and that count.
  auto positional = invoke("execute_action", R"({"action":["listResources","1"]})");
  EXPECT_NE(json::parse(positional->json)->text().find("struct variant DesktopAction::ListResources with 2 elements"),
            std::string::npos)
      << positional->json;
}

TEST(InvokeHandler, RefusalsAreDesktopErrorsAndAcceptsHaveFreshIds) {
  Invoke invoke;
  // This action decodes correctly and is refused afterwards, so the answer is an object with a
  // code and not a plain text.
  auto refused = invoke("execute_action", R"({"action":{"type":"beginLogin"}})");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->resolved);
  EXPECT_EQ(refused->json, R"({"code":"desktop_ipc_unavailable","correlationId":null})");

  const std::string open = R"({"action":{"type":"setResourceEditorOpen","editorId":"URN:uuid:6f9619ff-8b86-4d11-b42d-00c04fc964ff","open":true}})";
  auto urn = invoke("execute_action", open);
  EXPECT_FALSE(urn->resolved);  // the prefix is read in lower case only
  // Braces and capital letters are both accepted in an id, unlike the capital URN prefix above.
  const std::string braced = R"({"action":{"type":"setResourceEditorOpen","editorId":"{6F9619FF-8B86-4D11-B42D-00C04FC964FF}","open":true}})";
  auto first = invoke("execute_action", braced);
  auto second = invoke("execute_action", braced);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->resolved && second->resolved) << first->json;
  // The same action sent twice must get two different request ids.
  EXPECT_NE(first->json, second->json);
  auto value = json::parse(first->json);
  ASSERT_EQ(value->members().size(), 1u);
  EXPECT_EQ(value->members()[0].key, "requestId");
  // 36 is the length of a hyphenated UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(value->members()[0].value.text().size(), 36u);
}

TEST(InvokeHandler, ShellCommandsAreRouted) {
  Invoke invoke;
  auto context = invoke("get_shell_context", "{}");
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->resolved);
  std::vector<InvokeAnswer> answers;
  auto args = json::parse(R"({"action":{"type":"openDiagnostics"}})");
  // Calls the handler directly, because the helper expects an immediate answer and always uses the
  // label main.
  EXPECT_TRUE(invoke_handler(*invoke.rig.bridge, &invoke.shell, "auxiliary-settings", "shell_action", *args,
                             [&](InvokeAnswer a) { answers.push_back(std::move(a)); }));
  EXPECT_TRUE(answers.empty());  // answered when the shell's task ends
  // Runs the reply the shell kept. It writes into the local answers, which therefore has to be
  // alive still.
  invoke.shell.pending({true, "null"});
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(invoke.shell.calls, (std::vector<std::string>{"context main", "action auxiliary-settings"}));
}

}  // namespace
}  // namespace vpntolvek::commands
