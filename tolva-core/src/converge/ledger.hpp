#pragma once
// tolva_core::converge ledger: how the engine's exit of a run is written into the run's record.

#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/converge/terminate.hpp"

namespace tolva_core::converge {

// The stored form of how a run ended.
LedgerExit ledger_exit(const Exit& exit);
// A stored end as it reads with the questions open now: a run that converged is converged with
// the queue as it stands, so answering its last question settles it and a new one reopens it.
// Any other end reads as stored.
LedgerExit exit_as_now(const LedgerExit& stored, uint64_t open_questions);
// Records the run's end in its ledger, replacing an earlier one.
void finish_ledger(Ledger& ledger, const Exit& exit);

}  // namespace tolva_core::converge
