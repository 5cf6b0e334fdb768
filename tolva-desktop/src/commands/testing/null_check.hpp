#pragma once
// The finding the converge tests' reviewer reports on calc.py, whose total() misses a null check.

#include <nlohmann/json.hpp>

namespace tolva_desktop::commands::testing {

inline const nlohmann::json kNullCheck =
    nlohmann::json::array({{{"severity", "HIGH"},
                            {"file", "calc.py"},
                            {"line", 2},
                            {"body",
                             "Missing null check: values can be null here. "
                             "Fix: Return 0 when values is None."},
                            {"confidence", 95}}});

}  // namespace tolva_desktop::commands::testing
