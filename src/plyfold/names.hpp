// Every interned name plyfold uses, declared once.
//
// One rule for all: `n_` and the text itself, leading underscores dropped and
// capitals lowered (`_SEVERITY_ORDER` is n_severity_order); a dunder name is
// n_dunder_<word>. Dictionary keys, keywords and attribute names are names
// like any other. Texts that are no identifier are named for what they are.
#pragma once

#include "pybridge/calls.hpp"

namespace plyfold {

// --- module globals, read at call time ---------------------------------------
inline const pybridge::Name n_log{"_log"};
// json and re resolve to the modules that module_body imports under these same names, so the
// import and the lookup must spell them alike.
inline const pybridge::Name n_json{"json"};
inline const pybridge::Name n_re{"re"};
// Bound by the relative import from agent_names; complete_as_tavi reads it last, after the system
// text, and passes it as the agent_name keyword.
inline const pybridge::Name n_tavi{"TAVI"};
inline const pybridge::Name n_ai_review{"AIReview"};
inline const pybridge::Name n_consolidation_result{"ConsolidationResult"};
inline const pybridge::Name n_severity_order{"_SEVERITY_ORDER"};
inline const pybridge::Name n_default_strategies{"_DEFAULT_STRATEGIES"};
inline const pybridge::Name n_line_proximity{"_LINE_PROXIMITY"};
inline const pybridge::Name n_overlap_threshold{"_OVERLAP_THRESHOLD"};
inline const pybridge::Name n_stopwords{"_STOPWORDS"};
// A module global rather than fixed text, so the complete_as_tavi overload taking a Name reads it
// at the moment the system argument is evaluated.
inline const pybridge::Name n_reply_thread_system_prompt{"_REPLY_THREAD_SYSTEM_PROMPT"};
inline const pybridge::Name n_thread_batch_size{"_THREAD_BATCH_SIZE"};
inline const pybridge::Name n_detect_contradiction_groups{"_detect_contradiction_groups"};
inline const pybridge::Name n_build_synthesis_prompt{"_build_synthesis_prompt"};
inline const pybridge::Name n_parse_synthesis_response{"_parse_synthesis_response"};
inline const pybridge::Name n_synthesise_contradictions{"_synthesise_contradictions"};
inline const pybridge::Name n_parse_thread_decisions{"_parse_thread_decisions"};

// --- finding fields (AIReview attributes and keywords) -----------------------
inline const pybridge::Name n_file_path{"file_path"};
inline const pybridge::Name n_line_number{"line_number"};
inline const pybridge::Name n_severity{"severity"};
inline const pybridge::Name n_issue{"issue"};
inline const pybridge::Name n_suggestion{"suggestion"};
inline const pybridge::Name n_confidence{"confidence"};
// Also the keyword through which complete_with passes TAVI to client.complete.
inline const pybridge::Name n_agent_name{"agent_name"};
inline const pybridge::Name n_category{"category"};
inline const pybridge::Name n_synthesised_from{"synthesised_from"};

// --- ConsolidationResult fields ----------------------------------------------
inline const pybridge::Name n_findings{"findings"};
inline const pybridge::Name n_duplicates_removed{"duplicates_removed"};
inline const pybridge::Name n_original_count{"original_count"};
inline const pybridge::Name n_synthesis_events{"synthesis_events"};

// --- other attributes and methods --------------------------------------------
inline const pybridge::Name n_client{"_client"};
inline const pybridge::Name n_analyse_batch{"_analyse_batch"};
// The method each strategy is asked through; the indexed search keeps the default classes'
// are_duplicates in kSameLineMethod and kSimilarMethod.
inline const pybridge::Name n_are_duplicates{"are_duplicates"};
// Looked up on the client before the message list and keyword values are built, as the interpreter
// does for a call expression.
inline const pybridge::Name n_complete{"complete"};
inline const pybridge::Name n_text{"text"};
inline const pybridge::Name n_get{"get"};
inline const pybridge::Name n_sort{"sort"};
inline const pybridge::Name n_default_factory{"default_factory"};
inline const pybridge::Name n_dunder_getitem{"__getitem__"};
inline const pybridge::Name n_dunder_name{"__name__"};
inline const pybridge::Name n_warning{"warning"};
inline const pybridge::Name n_error{"error"};
inline const pybridge::Name n_exception{"exception"};
// dumps, loads and JSONDecodeError all name attributes read from the json module global.
inline const pybridge::Name n_dumps{"dumps"};
inline const pybridge::Name n_loads{"loads"};
inline const pybridge::Name n_json_decode_error{"JSONDecodeError"};
inline const pybridge::Name n_sub{"sub"};
inline const pybridge::Name n_replace{"replace"};
inline const pybridge::Name n_strip{"strip"};
inline const pybridge::Name n_startswith{"startswith"};
inline const pybridge::Name n_splitlines{"splitlines"};
inline const pybridge::Name n_lower{"lower"};
inline const pybridge::Name n_split{"split"};
inline const pybridge::Name n_values{"values"};

// --- keywords ------------------------------------------------------------------
inline const pybridge::Name n_system{"system"};
// Paired with the fixed values 4096 and 0.2, which complete_with makes afresh on each model call.
inline const pybridge::Name n_max_tokens{"max_tokens"};
inline const pybridge::Name n_temperature{"temperature"};
// indent and ensure_ascii are keywords of json.dumps; key is the sort keyword.
inline const pybridge::Name n_indent{"indent"};
inline const pybridge::Name n_ensure_ascii{"ensure_ascii"};
inline const pybridge::Name n_key{"key"};

// --- dictionary keys -----------------------------------------------------------
inline const pybridge::Name n_role{"role"};
// role and content build the one user message: role maps to the text user below, content to the
// caller's user text.
inline const pybridge::Name n_content{"content"};
inline const pybridge::Name n_file{"file"};
inline const pybridge::Name n_line{"line"};
inline const pybridge::Name n_from_agents{"from_agents"};
inline const pybridge::Name n_severity_in{"severity_in"};
inline const pybridge::Name n_severity_out{"severity_out"};
inline const pybridge::Name n_fingerprint{"fingerprint"};

// --- texts -----------------------------------------------------------------------
inline const pybridge::Name n_user{"user"};
inline const pybridge::Name n_empty{""};
// Each pair is a character and its escaped two-character form; the escaped line feed is a
// backslash followed by n, not a line break.
inline const pybridge::Name n_line_feed{"\n"};
inline const pybridge::Name n_line_feed_escaped{"\\n"};
inline const pybridge::Name n_backslash{"\\"};
inline const pybridge::Name n_backslash_escaped{"\\\\"};
inline const pybridge::Name n_quote{"\""};
inline const pybridge::Name n_quote_escaped{"\\\""};
// The code fence that clean_reply removes from a reply before it is decoded.
inline const pybridge::Name n_fence{"```"};
// Matches a comma, any whitespace, then a closing brace or bracket kept as group 1; with the
// replacement below, [1, 2, ] becomes [1, 2], and the comma after 1 stays because a digit follows
// it.
inline const pybridge::Name n_trailing_comma_pattern{",\\s*([}\\]])"};  // for re.sub
inline const pybridge::Name n_first_group{"\\1"};                       // its replacement

}  // namespace plyfold
