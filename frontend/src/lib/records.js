// The records the host answers with, as the page reads them: one type per record, each field as
// the host's field table writes it (a nullable field as null, an optional one only when set).
// records.test.js holds every type here to its record's table in the host's headers.

/**
 * A session's row of the fleet (the host's FleetRowDto).
 * @typedef {object} FleetRow
 * @property {string} session_id
 * @property {string} title
 * @property {string | null} repo
 * @property {string | null} repo_path
 * @property {string | null} branch
 * @property {number} added
 * @property {number} removed
 * @property {string} verify
 * @property {number} needs_decision
 * @property {string | null} profile
 * @property {boolean} adopted
 * @property {string | null} agent_command
 * @property {string} state
 * @property {string | null} updated_at
 * @property {string | null} live_state
 * @property {number | null} ctx_tokens
 * @property {number | null} ctx_window
 */

/**
 * The whole fleet with its counts (the host's FleetDto).
 * @typedef {object} Fleet
 * @property {FleetRow[]} rows
 * @property {number} need_you
 * @property {number} running
 * @property {number} converged
 * @property {number} repos
 * @property {number} total
 */

/**
 * A stored session as lists show it (the host's SessionInfo).
 * @typedef {object} SessionInfo
 * @property {string} session_key
 * @property {string} session_id
 * @property {string} title
 * @property {string} created_at
 * @property {string} updated_at
 * @property {number} message_count
 */

/**
 * A page of stored sessions (the host's SessionListResponse).
 * @typedef {object} SessionList
 * @property {SessionInfo[]} sessions
 * @property {boolean} has_more
 */

/**
 * A session just made (the host's CreateSessionResponse).
 * @typedef {object} CreatedSession
 * @property {SessionInfo} session
 */

/**
 * The agent settings of the configuration (the host's ConfigInfo).
 * @typedef {object} ConfigInfo
 * @property {string | null} claude_profile
 * @property {string | null} claude_model
 */

/**
 * A session's worktree (the host's WorktreeStatus).
 * @typedef {object} WorktreeStatus
 * @property {string} session_id
 * @property {string} branch
 * @property {string} path
 * @property {number} changed_files
 */

/**
 * What a merge did (the host's MergeReport).
 * @typedef {object} MergeReport
 * @property {string} branch
 * @property {string} base_branch
 * @property {string} base_before
 * @property {string} summary
 * @property {string[]} hooks_not_run
 */

/**
 * The hooks a merge would run, or the session's files that keep them from running (the host's
 * MergeHooks).
 * @typedef {object} MergeHooks
 * @property {string[]} will_run
 * @property {string[]} not_run
 */

/**
 * The changed files a review's reviewer was not given, by reason (the host's LeftOut).
 * @typedef {object} LeftOut
 * @property {string[]} excluded
 * @property {string[]} over_cap
 * @property {string[]} over_budget
 */

/**
 * A review's answer (the host's ReviewResponse).
 * @typedef {object} ReviewResponse
 * @property {string} review
 * @property {string} summary
 * @property {number} file_count
 * @property {string} recommendation
 * @property {number} blocking
 * @property {number} high
 * @property {number} medium
 * @property {number} low
 * @property {LeftOut} not_reviewed
 */

/**
 * One thing the cockpit knows of a session's recent work (the host's ContextFact).
 * @typedef {object} ContextFact
 * @property {string} kind
 * @property {number} count
 * @property {number | null} from_round
 * @property {number | null} to_round
 * @property {number | null} age_secs
 * @property {string | null} detail
 */

/**
 * What the cockpit tells of a session beside its terminal (the host's SessionContext).
 * @typedef {object} SessionContext
 * @property {string | null} repo
 * @property {string | null} branch
 * @property {string[]} checks
 * @property {ContextFact[]} facts
 */

export {};
