#pragma once
// The IPC command: a name, a mode and a body reading its arguments from the page's JSON.
//
// A command is one line of its area's function in commands/<area>.cpp (commands/table.cpp calls
// every area's function):
//
//   table.add(ipc::sync(
//       "get_claude_sdk_session_id", {"sessionId"},
//       [](ipc::Context&, std::string session_id) -> std::optional<std::string> { ... }));
//
// The keys are the camelCase argument keys, one per parameter after the Context, in order. Each
// argument is read strictly from the page's JSON object before the body runs (a missing key, a
// wrong JSON type or an out-of-range number refuses the call); a std::optional parameter may be
// absent or null. The body's result is written as compact JSON (void: null) and a thrown error
// becomes the call's error text, its message chain outermost first.

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/record.hpp"
#include "tolva-desktop/src/ipc/events.hpp"

// The application's state and launch parameters reach the bodies by reference only; the bodies
// include their definitions (app/), and the table knows nothing else of the application.
namespace tolva_desktop::app {
struct AppState;
struct InitParams;
}  // namespace tolva_desktop::app

namespace tolva_desktop::ipc {

// Synchronous commands run on the main thread inside the handler; asynchronous ones on the
// command pool.
enum class Mode { Sync, Async };

// What the desktop host (app/desktop_host.cpp) hands every body besides its arguments; never
// comes from the page.
struct Context {
  app::AppState& state;
  const app::InitParams& init_params;
  EventSink& events;
};

// An argument the page sent that the command cannot take. Its text names the key and the command.
class ArgError : public base::Error {
 public:
  using base::Error::Error;
};

struct Command {
  std::string name;
  Mode mode = Mode::Sync;
  // Reads the arguments (throwing ArgError before the body runs), runs the body and gives its
  // result as compact JSON.
  std::function<std::string(Context&, const nlohmann::json& args)> run;
};

// The commands by name. Filled once at start-up and only read afterwards.
class CommandTable {
 public:
  // A second command of the same name is a programming error and aborts at start-up.
  void add(Command command);
  const Command* find(std::string_view name) const;
  const std::map<std::string, Command, std::less<>>& all() const { return commands_; }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

ArgError arg_error(std::string_view command, std::string_view key, std::string_view why);

template <class T>
T read_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) value = &*it;
  }
  if constexpr (is_optional<T>::value) {
    if (!value || value->is_null()) return std::nullopt;
  }
  if (!value) throw arg_error(command, key, "missing required key");
  try {
    return base::json::from_value<T>(*value);
  } catch (const base::JsonError& e) {
    // "missing field ..." and friends, without a place, which would mean nothing to the page.
    throw arg_error(command, key, e.reason());
  } catch (const base::Error& e) {
    throw arg_error(command, key, e.what());
  }
}

template <class R>
std::string write_result(R&& value) {
  using V = std::decay_t<R>;
  if constexpr (std::is_same_v<V, nlohmann::json>) {
    return base::to_compact_json(value);
  } else {
    return base::json::to_compact(static_cast<const V&>(value));
  }
}

template <class Fn>
struct body_traits : body_traits<decltype(&Fn::operator())> {};
template <class C, class R, class... A>
struct body_traits<R (C::*)(Context&, A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t arity = sizeof...(A);
};

template <class Fn, size_t N, size_t... I>
Command make(std::string name, Mode mode, std::array<std::string_view, N> keys, Fn fn,
             std::index_sequence<I...>) {
  using Traits = body_traits<Fn>;
  static_assert(Traits::arity == N, "one argument key per body parameter");
  Command c;
  c.name = name;
  c.mode = mode;
  c.run = [name, keys, fn](Context& ctx, const nlohmann::json& args) -> std::string {
    // Every argument is read before the body starts, in the order of its parameters.
    typename Traits::args values{
        read_arg<std::tuple_element_t<I, typename Traits::args>>(args, name, keys[I])...};
    if constexpr (std::is_void_v<typename Traits::result>) {
      fn(ctx, std::move(std::get<I>(values))...);
      return "null";
    } else {
      return write_result(fn(ctx, std::move(std::get<I>(values))...));
    }
  };
  return c;
}

}  // namespace detail

template <class Fn>
Command sync(std::string name, Fn fn) {
  return detail::make<Fn, 0>(std::move(name), Mode::Sync, {}, std::move(fn),
                             std::make_index_sequence<0>{});
}
template <size_t N, class Fn>
Command sync(std::string name, const char* const (&keys)[N], Fn fn) {
  std::array<std::string_view, N> k{};
  for (size_t i = 0; i < N; ++i) k[i] = keys[i];
  return detail::make<Fn, N>(std::move(name), Mode::Sync, k, std::move(fn),
                             std::make_index_sequence<N>{});
}
template <class Fn>
Command async(std::string name, Fn fn) {
  return detail::make<Fn, 0>(std::move(name), Mode::Async, {}, std::move(fn),
                             std::make_index_sequence<0>{});
}
template <size_t N, class Fn>
Command async(std::string name, const char* const (&keys)[N], Fn fn) {
  std::array<std::string_view, N> k{};
  for (size_t i = 0; i < N; ++i) k[i] = keys[i];
  return detail::make<Fn, N>(std::move(name), Mode::Async, k, std::move(fn),
                             std::make_index_sequence<N>{});
}

}  // namespace tolva_desktop::ipc
