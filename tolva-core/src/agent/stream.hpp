#pragma once
// The resilient message stream of one agent run: the CLI's messages through a bounded channel.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/src/channel.hpp"
#include "tembrik/src/client/client.hpp"

namespace tolva_core::agent {

inline constexpr size_t RESILIENT_STREAM_CAPACITY = 64;

// Messages of a connected client whose prompt has been sent. A task of its own owns the client:
// it skips errors of lines it cannot read (texts holding "parse" or "unknown variant") by
// re-opening the client's message stream, forwards every message and any other error (which
// ends it), stops after the result message and then disconnects the client. The reader sees the
// end of the stream after the items already sent. Dropping the stream early ends the session at
// once; the destructor waits for the task, so the client is closed when it returns.
class ResilientStream {
 public:
  ResilientStream(ResilientStream&&) noexcept = default;
  ResilientStream& operator=(ResilientStream&&) = delete;
  ResilientStream(const ResilientStream&) = delete;
  ResilientStream& operator=(const ResilientStream&) = delete;
  ~ResilientStream();

  // The next message or error; none at the end.
  std::optional<tembrik::MessageItem> next();

 private:
  friend ResilientStream create_resilient_stream(tembrik::ClaudeClient client);
  ResilientStream() = default;

  std::shared_ptr<base::Channel<tembrik::MessageItem>> channel_;
  std::function<void()> interrupt_;  // ends the client's message streams
  std::thread task_;
};

ResilientStream create_resilient_stream(tembrik::ClaudeClient client);

}  // namespace tolva_core::agent
