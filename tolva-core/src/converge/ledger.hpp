#pragma once
// tolva_core::converge ledger: how the engine's exit of a run is written into the run's record.

#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/converge/terminate.hpp"

namespace tolva_core::converge {

// The stored form of how a run ended.
LedgerExit ledger_exit(const Exit& exit);
// Records the run's end in its ledger, replacing an earlier one.
void finish_ledger(Ledger& ledger, const Exit& exit);

}  // namespace tolva_core::converge
