#pragma once
// One desktop client after it was accepted and identified: the hello, the
// commands, the pushes of watched state, and the frame writer.
//
// The connection task reads frames, hands each command to its handler and
// queues the one answer; it pushes the sign-in state, the Dralvex
// lifecycle, the operational snapshot (protocol 4 on) and the management
// notice (3 on) when they change. Frames go through a queue of 16 to a
// writer task of its own; queueing never waits, and a frame that does not
// fit ends the connection, so a client that stops reading cannot hold up the
// agent. Every failure ends the connection quietly: no error frame, no log.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop_ipc/connection_context.hpp"
#include "vpntolvek/async/channel.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/platform/local_socket.hpp"

namespace vpntolvek::desktop_ipc {

inline constexpr std::size_t kFrameQueueCapacity = 16;
inline constexpr std::size_t kReadBufferSize = 4096;
// A client that has not said a valid hello by then is dropped.
inline constexpr std::chrono::seconds kHelloDeadline{10};

using FrameSender = async::ChannelSender<std::string>;
using FrameReceiver = async::ChannelReceiver<std::string>;

// Offers one encoded frame to the writer without waiting: false when the
// encoding failed, 16 frames already wait, or the writer has ended.
bool queue_frame(const FrameSender& frames, desktop_protocol::EncodedFrame frame);

struct ConnectionParams {
  platform::LocalConnection connection;
  DesktopClientIdentity identity;
  async::WatchReceiver<bool> stop;
  DesktopConnectionContext context;
  async::Runtime* runtime = nullptr;     // for the frame writer
  const async::Clock* clock = nullptr;  // the hello deadline
};

// Serves the client until it goes, the agent stops, a watched source goes or
// the first failure; then tells the authorization coordinator the client is
// gone (unless the agent is stopping). Never fails.
boost::asio::awaitable<void> run_desktop_connection(ConnectionParams params);

// Writes the queue's frames in order until the queue ends, a write fails or
// `stop` is set (a frame cut short is never followed by another).
boost::asio::awaitable<void> run_desktop_frame_writer(async::WatchReceiver<bool> stop, FrameReceiver frames,
                                                      std::shared_ptr<platform::LocalConnection> connection);

}  // namespace vpntolvek::desktop_ipc
