#pragma once
// InitParams: the launch parameters handed to the page.

#include <optional>
#include <string>

#include "base/src/record.hpp"

namespace tolva_desktop::app {

// What the page learns about how it was launched; sent as "init-params" and answered by
// get_init_params. The texts are the options as typed, not checked.
struct InitParams {
  std::optional<std::string> user_id;
  std::optional<std::string> question;
  std::optional<std::string> session_id;
  std::optional<std::string> lang;
  std::optional<std::string> cwd;
  std::string machine_id;
};

}  // namespace tolva_desktop::app

template <>
struct base::json::Record<tolva_desktop::app::InitParams> {
  using T = tolva_desktop::app::InitParams;
  static constexpr std::string_view name = "InitParams";
  static inline const auto fields = std::tuple{
      nullable("user_id", &T::user_id),
      nullable("question", &T::question),
      nullable("session_id", &T::session_id),
      nullable("lang", &T::lang),
      nullable("cwd", &T::cwd),
      required("machine_id", &T::machine_id),
  };
};
