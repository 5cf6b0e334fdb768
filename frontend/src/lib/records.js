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

/**
 * One stored message of a session (the host's SessionMessageInfo).
 * @typedef {object} SessionMessage
 * @property {string} id
 * @property {string} role
 * @property {string} content
 * @property {string} timestamp
 */

/**
 * An agent profile, a configuration folder of the agent CLI (the host's ClaudeProfile).
 * @typedef {object} ClaudeProfile
 * @property {string} id
 * @property {string} config_dir
 */

/**
 * A worktree of the project as git lists it (the host's ExistingWorktree).
 * @typedef {object} ExistingWorktree
 * @property {string} path
 * @property {string} branch
 * @property {boolean} is_main
 * @property {boolean} detached
 */

/**
 * The ignored files a discard deletes with the worktree, the first of them and how many there
 * are (the host's IgnoredFiles).
 * @typedef {object} IgnoredFiles
 * @property {string[]} files
 * @property {number} total
 */

/**
 * Whether a session's terminal is open and its agent kept in tmux (the host's AgentStatus).
 * @typedef {object} AgentStatus
 * @property {boolean} attached
 * @property {boolean} persisted
 * @property {boolean} tmux
 */

/**
 * The new lines a hunk shows, from `start` (the host's DiffLines).
 * @typedef {object} DiffLines
 * @property {number} start
 * @property {number} count
 */

/**
 * One file of a diff's index (the host's DiffFileEntry).
 * @typedef {object} DiffFileEntry
 * @property {string} path
 * @property {number} added
 * @property {number} removed
 * @property {number} rows
 * @property {DiffLines[]} shown
 * @property {string} key
 */

/**
 * The files of a diff and the key of its whole text (the host's DiffIndex).
 * @typedef {object} DiffIndex
 * @property {string} diff_key
 * @property {DiffFileEntry[]} files
 */

/**
 * A review's finding, or an open question of converge's queue (the host's ReviewFinding).
 * @typedef {object} ReviewFinding
 * @property {string} fingerprint
 * @property {string} question
 * @property {string} severity
 * @property {string} file
 * @property {number | null} line
 * @property {string | null} symbol
 * @property {string} reason
 * @property {number} round
 */

/**
 * A session's review of a diff, as it ran or was stored (the host's ReviewRun).
 * @typedef {object} ReviewRun
 * @property {ReviewFinding[]} findings
 * @property {string} summary
 * @property {string} recommendation
 * @property {string} diff_key
 * @property {number} [elapsed_ms]
 * @property {string[]} dismissed
 * @property {LeftOut} [not_reviewed]
 */

/**
 * A check of a converge round that did not pass (the host's CheckDto).
 * @typedef {object} CheckDto
 * @property {string} command
 * @property {string} end
 * @property {number | null} exit_code
 * @property {string | null} signal
 * @property {string | null} program
 * @property {string} output
 */

/**
 * One finished converge round (the host's LedgerRowDto).
 * @typedef {object} LedgerRow
 * @property {number} round
 * @property {number} found_total
 * @property {string} found
 * @property {number} fixed
 * @property {number} recurrent
 * @property {number} needs_decision
 * @property {number} suppressed
 * @property {number} added_lines
 * @property {number} removed_lines
 * @property {string} net_lines
 * @property {number} churn
 * @property {string} verify
 * @property {string[]} failing_tests
 * @property {number} duration_secs
 * @property {CheckDto[]} checks
 * @property {string[]} ignored_files
 */

/**
 * A session's converge mode, its rounds, its open questions and how its run ended (the host's
 * ConvergeStateDto).
 * @typedef {object} ConvergeState
 * @property {boolean} enabled
 * @property {boolean} running
 * @property {number} max_rounds
 * @property {boolean} headless_fixer
 * @property {LedgerRow[]} rows
 * @property {ReviewFinding[]} queue
 * @property {string | null} exit_label
 * @property {string | null} exit_description
 * @property {boolean} exit_is_clean
 * @property {CheckDto[]} exit_checks
 */

/**
 * An open question of the decisions inbox: the session it waits in, then the question's own keys
 * (the host's InboxItemDto).
 * @typedef {object} InboxItem
 * @property {string} session_id
 * @property {string} session_title
 * @property {string | null} repo
 * @property {string} fingerprint
 * @property {string} question
 * @property {string} severity
 * @property {string} file
 * @property {number | null} line
 * @property {string | null} symbol
 * @property {string} reason
 * @property {number} round
 */

export {};
