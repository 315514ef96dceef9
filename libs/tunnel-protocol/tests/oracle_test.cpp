// Agreement with an independent MessagePack implementation: Debian's
// python3-msgpack, run with /usr/bin/python3 (the interpreter that sees it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "test_support.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::tunnel_protocol {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::hex;
using testing::mib;

// Gives each test its own temporary directory and a way to pass labelled byte strings through the
// Python script. Labels must be unique within a run, because the answers come back in a map.
class Oracle : public ::testing::Test {
 protected:

  // Runs the oracle script; each line of input and output is "label hex".
  std::map<std::string, std::string> run(const std::string& mode,
                                         const std::vector<std::pair<std::string, Bytes>>& input) {
    // Both file names are reused by later runs in the same test. This works because a run reads
    // its answers into memory before it returns.
    const fs::path in = dir_ / "in.txt";
    const fs::path out = dir_ / "out.txt";
    {
      // The inner scope closes the stream, which flushes the input to disk before the script is
      // started.
      std::ofstream f(in);
      for (const auto& [label, bytes] : input) f << label << ' ' << compact_hex(bytes) << '\n';
    }
    const std::string script = std::string(VT_SOURCE_DIR) + "/libs/tunnel-protocol/tests/msgpack_oracle.py";
    std::string command = "/usr/bin/python3 '" + script + "' " + mode + " ";
    // The produce mode makes its own values, so it is given just the output path.
    if (mode != "produce") command += "'" + in.string() + "' ";
    command += "'" + out.string() + "'";
    // The call waits until the script ends. A non-zero status is recorded but doesn't stop the
    // function, so a missing label then shows up as an exception from at() in the caller.
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    std::map<std::string, std::string> result;
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
      // Splits at the first space alone, so the rest of the line may hold spaces, as the answers
      // of the describe mode do.
      const auto space = line.find(' ');
      result[line.substr(0, space)] = line.substr(space + 1);
    }
    return result;
  }

  // Drops the spaces between bytes because a space separates the label from the hex in the input
  // file.
  static std::string compact_hex(std::span<const std::uint8_t> bytes) {
    std::string h = hex(bytes);
    std::erase(h, ' ');
    return h;
  }

  // Must stay declared before dir_: members are initialised in order of declaration, and dir_
  // reads its path from this one.
  vpntolvek::platform::testing::TempDir temp_{"vt-msgpack-oracle"};
  const fs::path dir_ = temp_.path();
};

TEST_F(Oracle, OurBytesAreWhatMsgpackWritesForTheSameValues) {
  std::vector<std::pair<std::string, Bytes>> input;
  const auto samples = testing::sample_messages();
  for (const auto& m : samples) {
    input.emplace_back(std::string(m.kind_name()) + ".array", testing::to_bytes(mp::write_payload(m)));
    input.emplace_back(std::string(m.kind_name()) + ".map", testing::to_bytes(mp::write_payload(m, true)));
  }
  testing::Generator gen(2024);
  for (int i = 0; i < 300; ++i) {
    TunnelMessage m;
    gen.fill(m);
    // Even rounds write the array form and odd rounds the map form, so the label random17 points
    // to a map.
    input.emplace_back("random" + std::to_string(i), testing::to_bytes(mp::write_payload(m, i % 2 == 1)));
  }
  const auto repacked = run("repack", input);
  // Stops here if a label was lost or repeated. Repacking must then give back our exact bytes,
  // which proves that each value used the form the other library picks.
  ASSERT_EQ(repacked.size(), input.size());
  for (const auto& [label, bytes] : input) EXPECT_EQ(repacked.at(label), compact_hex(bytes)) << label;

  const auto described = run("describe", input);
  for (const auto& m : samples) {
    std::size_t fields = 0;
    // The field count comes from the struct held in the variant. The tag adds one, so stream_flush
    // with its two fields is described as "stream_flush 3", in array and map form alike.
    std::visit([&](const auto& v) { fields = base::field_count<std::remove_cvref_t<decltype(v)>>(); }, m.value);
    const std::string kind(m.kind_name());
    EXPECT_EQ(described.at(kind + ".array"), kind + " " + std::to_string(fields + 1));
    EXPECT_EQ(described.at(kind + ".map"), kind + " " + std::to_string(fields + 1));
  }
}

TEST_F(Oracle, WeReadWhatMsgpackProduces) {
  const auto produced = run("produce", {});
  // Messages are decoded as coming from the server unless told otherwise. The resource agent
  // acknowledgement below passes false.
  const auto decode = [&](const std::string& label, bool from_server = true) {
    const Bytes bytes = testing::from_hex(produced.at(label));
    return decode_tunnel_message(bytes, mib, from_server);
  };
  using M = TunnelMessage;
  EXPECT_EQ(decode("open_map").value(), (M{M::StreamOpen{1, 5, 443, 65536}}));
  EXPECT_EQ(decode("data_bin_tag").value(), (M{M::StreamData{1, 7, {0, 1, 255}}}));
  EXPECT_EQ(decode("data_array").value(), (M{M::StreamData{1, 7, {0, 1, 255}}}));
  EXPECT_EQ(decode("data_str").value(), (M{M::StreamData{1, 7, {'a', 'b', 'c'}}}));
  EXPECT_EQ(decode("reject_code_map").value(), (M{M::ServerReject{1, ServerRejectCode::auth_failed, "no"}}));
  // The unknown key is skipped and the message still reads.
  EXPECT_EQ(decode("extra_key").value(), (M{M::StreamFlush{1, 9}}));
  const auto ack = decode("ack_disposition_map", false);
  ASSERT_TRUE(ack) << ack.error().diagnostic();
  const auto& a = std::get<M::ResourceAgentAck>(ack->value);
  EXPECT_EQ(a.deployment_id, "67E55044-10B1-426F-9247-BB680E5FE0C8") << "kept as received";
  EXPECT_EQ(a.disposition, ResourceAckDisposition{ResourceAckDisposition::Deferred{ResourceAckDeferCode::tls_unavailable}});

  // The same position key is tried in several widths. Fixint, uint8 and uint64 are accepted, while
  // uint16 and uint32 are refused although the number is the same. Values have no such rule, as
  // wide_values shows.
  EXPECT_EQ(decode("key_fixint").value(), (M{M::StreamFlush{1, 5}}));
  EXPECT_EQ(decode("key_uint8").value(), (M{M::StreamFlush{1, 5}}));
  EXPECT_EQ(decode("key_uint64").value(), (M{M::StreamFlush{1, 5}}));
  const auto failed = TunnelProtocolError::decode("messagepack decode failed");
  EXPECT_EQ(decode("key_uint16").error(), failed);
  EXPECT_EQ(decode("key_uint32").error(), failed);
  EXPECT_EQ(decode("wide_values").value(), (M{M::StreamOpen{1, 5, 443, 65536}}));
  // Range and UTF-8 failures give the same general decode error as a bad key, so a caller can't
  // tell them apart by comparing errors.
  EXPECT_EQ(decode("port_too_large").error(), failed);
  EXPECT_EQ(decode("bin_invalid_utf8").error(), failed);
}

}  // namespace
}  // namespace vpntolvek::tunnel_protocol
