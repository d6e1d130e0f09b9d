// Every interned name crewmint uses, declared once. An identifier is `n_`
// and the text in lower case without leading underscores (`__x__` gives
// `n_dunder_x`), whatever the text names: a module-level name, an attribute,
// a keyword or a dictionary key. The interned texts live as long as the
// process, so one table serves every copy of the module.
#pragma once

#include "pybridge/calls.hpp"

namespace crewmint {

using pybridge::Name;

// --- module namespace, read at each use so host reassignments take effect ---
inline const Name n_agent_canonical_category{"_AGENT_CANONICAL_CATEGORY"};
inline const Name n_agent_definition{"AgentDefinition"};
inline const Name n_ai_review{"AIReview"};
inline const Name n_build_diff_text{"_build_diff_text"};
inline const Name n_build_shared_context{"_build_shared_context"};
inline const Name n_cache_control_1h{"_CACHE_CONTROL_1H"};
inline const Name n_default_parsers{"_DEFAULT_PARSERS"};
inline const Name n_dict_to_definition{"_dict_to_definition"};
inline const Name n_dunder_file{"__file__"};
inline const Name n_frontmatter_re{"_FRONTMATTER_RE"};
inline const Name n_is_safe_path{"_is_safe_path"};
inline const Name n_known_categories{"_KNOWN_CATEGORIES"};
inline const Name n_load_agents_from_dir{"load_agents_from_dir"};
inline const Name n_load_custom_agents{"load_custom_agents"};
inline const Name n_loaded_agent{"LoadedAgent"};
inline const Name n_logger{"logger"};
inline const Name n_normalise_category{"_normalise_category"};
inline const Name n_path{"Path"};
inline const Name n_review_instructions{"_REVIEW_INSTRUCTIONS"};
inline const Name n_sev_map{"_SEV_MAP"};
inline const Name n_yaml{"yaml"};
// builtins
inline const Name n_open{"open"};
inline const Name n_print{"print"};
inline const Name n_sorted{"sorted"};

// --- LoadedAgent's attributes --------------------------------------------------
inline const Name n_client{"_client"};
inline const Name n_def{"_def"};

// --- AgentDefinition's fields, also AIReview's keywords and reply keys ----------
inline const Name n_agent_name{"agent_name"};
inline const Name n_category{"category"};
inline const Name n_confidence{"confidence"};
inline const Name n_display_name{"display_name"};
inline const Name n_enabled{"enabled"};
inline const Name n_file_path{"file_path"};
inline const Name n_findings{"findings"};
inline const Name n_focus_areas{"focus_areas"};
inline const Name n_issue{"issue"};
inline const Name n_line_number{"line_number"};
inline const Name n_name{"name"};
inline const Name n_role{"role"};
inline const Name n_severity{"severity"};
inline const Name n_severity_default{"severity_default"};
inline const Name n_suggestion{"suggestion"};
inline const Name n_system_prompt{"system_prompt"};
inline const Name n_trigger_patterns{"trigger_patterns"};
inline const Name n_version{"version"};

// --- the model request: client operation, keywords, block and message keys ------
inline const Name n_cache_control{"cache_control"};
inline const Name n_cache_key{"cache_key"};
inline const Name n_complete{"complete"};
inline const Name n_content{"content"};
inline const Name n_system{"system"};
inline const Name n_text{"text"};
inline const Name n_type{"type"};

// --- other host objects' attributes and keywords --------------------------------
inline const Name n_can_parse{"can_parse"};
inline const Name n_close{"close"};
inline const Name n_construct_document{"construct_document"};
inline const Name n_custom_agents_dir{"custom_agents_dir"};
inline const Name n_default_factory{"default_factory"};
inline const Name n_diff{"diff"};
inline const Name n_dispose{"dispose"};
inline const Name n_dunder_name{"__name__"};
inline const Name n_encode{"encode"};
inline const Name n_endswith{"endswith"};
inline const Name n_errno{"errno"};
inline const Name n_flush{"flush"};
inline const Name n_get_single_node{"get_single_node"};
inline const Name n_get{"get"};
inline const Name n_group{"group"};
inline const Name n_hexdigest{"hexdigest"};
inline const Name n_info{"info"};
inline const Name n_is_dir{"is_dir"};
inline const Name n_iterdir{"iterdir"};
inline const Name n_join{"join"};
inline const Name n_json_decode_error{"JSONDecodeError"};
inline const Name n_languages{"languages"};
inline const Name n_loads{"loads"};
inline const Name n_lower{"lower"};
inline const Name n_mapping_node{"MappingNode"};
inline const Name n_match{"match"};
inline const Name n_parent{"parent"};
inline const Name n_parse{"parse"};
inline const Name n_read_text{"read_text"};
inline const Name n_resolve{"resolve"};
inline const Name n_risk_areas{"risk_areas"};
inline const Name n_safe_load{"safe_load"};
inline const Name n_safe_loader{"SafeLoader"};
inline const Name n_scalar_node{"ScalarNode"};
inline const Name n_sequence_node{"SequenceNode"};
inline const Name n_sha256{"sha256"};
inline const Name n_source{"source"};
inline const Name n_split{"split"};
inline const Name n_startswith{"startswith"};
inline const Name n_strict{"strict"};
inline const Name n_strip{"strip"};
inline const Name n_suffix{"suffix"};
inline const Name n_summary{"summary"};
inline const Name n_tag{"tag"};
inline const Name n_title{"title"};
inline const Name n_value{"value"};
inline const Name n_warning{"warning"};

// --- texts used as values -----------------------------------------------------
inline const Name n_agents{"agents"};
inline const Name n_int_tag{"tag:yaml.org,2002:int"};
inline const Name n_merge_tag{"tag:yaml.org,2002:merge"};
inline const Name n_slash{"/"};
inline const Name n_str_tag{"tag:yaml.org,2002:str"};
inline const Name n_value_tag{"tag:yaml.org,2002:value"};
// log messages, their arguments filled in by logging
inline const Name n_msg_invalid{"Skipping invalid custom agent %s: %s"};
inline const Name n_msg_missing_dir{"Custom agents directory does not exist: %s"};
inline const Name n_msg_outside{"Skipping path outside custom agents dir: %s"};
inline const Name n_msg_override{"Custom agent '%s' overrides built-in agent"};

}  // namespace crewmint
