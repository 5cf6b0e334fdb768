/*
 * Carries the CLI's messages from a thread that owns the client to a reader, through a bounded
 * channel. The thread runs pump until a result, a lasting error, the end of the messages or a
 * closed channel, then disconnects and closes the channel. Destroying the reader's side early
 * closes the channel, interrupts the client and joins the thread.
 */
#include "tolva-core/src/agent/stream.hpp"

#include "base/src/log.hpp"

namespace tolva_core::agent {
namespace {

using tembrik::MessageItem;

bool is_skippable(const std::string& text) {
  return text.find("parse") != std::string::npos ||
         text.find("unknown variant") != std::string::npos;
}

void pump(tembrik::ClaudeClient& client, base::Channel<MessageItem>& out) {
  while (true) {
    auto stream = client.receive_messages();
    bool reopen = false;
    while (auto item = stream.next()) {
      if (item->has_value()) {
        // Must be read before the item is moved into the channel on the next line.
        bool result = std::holds_alternative<tembrik::types::messages::ResultMessage>(**item);
        if (!out.send(std::move(*item)) || result) return;
        continue;
      }
      const std::string& text = item->error().display();
      if (is_skippable(text)) {
        base::logger().debug("Skipping unrecognized CLI message, retrying stream: {}", text);
        reopen = true;
        break;
      }
      out.send(std::move(*item));
      return;
    }
    if (!reopen) return;
  }
}

}  // namespace

ResilientStream create_resilient_stream(tembrik::ClaudeClient client) {
  ResilientStream stream;
  stream.channel_ = std::make_shared<base::Channel<MessageItem>>(RESILIENT_STREAM_CAPACITY);
  // Taken now, because the client is moved into the thread below.
  stream.interrupt_ = client.message_closer();
  stream.task_ = std::thread([client = std::move(client), out = stream.channel_]() mutable {
    try {
      pump(client, *out);
    } catch (const std::exception& e) {
      base::logger().warn("resilient stream stopped: {}", e.what());
    }
    // A separate try, so the client is disconnected even when pump threw.
    try {
      client.disconnect();
    } catch (const std::exception&) {
      // The session is closed all the same; nobody waits for its errors.
    }
    // Closing last means the reader sees the end only after the disconnect attempt.
    out->close();
  });
  return stream;
}

ResilientStream::~ResilientStream() {
  // A moved-from stream has no thread, and its channel pointer is null, so it must leave here.
  if (!task_.joinable()) return;
  channel_->close();  // a task waiting for a slot gives up
  interrupt_();       // a task waiting for the CLI's next message stops
  task_.join();
}

std::optional<tembrik::MessageItem> ResilientStream::next() {
  return tembrik::internal::recv_soon(*channel_);
}

}  // namespace tolva_core::agent
