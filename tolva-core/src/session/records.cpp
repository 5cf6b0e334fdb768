/*
 * Both functions hand the review to the JSON writer, whose keys come from Record<ReviewRun>'s
 * field list.
 */
#include "tolva-core/src/session/records.hpp"

namespace tolva_core::session {

std::string review_to_compact(const ReviewRun& review) { return base::json::to_compact(review); }

std::string optional_review_to_compact(const std::optional<ReviewRun>& review) {
  return base::json::to_compact(review);
}

}  // namespace tolva_core::session
