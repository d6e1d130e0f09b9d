// plyfold: consolidation of review findings and reply-thread analysis.
// Each binder creates its names in the module namespace, in module order.
#pragma once

#include "pybridge/classes.hpp"

namespace plyfold {

using pybridge::ModuleBody;
using pybridge::new_dict;
using pybridge::new_list;
using pybridge::new_text;
namespace py = pybind11;

// The slots of each module copy's state (pybridge::State).
enum StateSlot : int {
    // The default strategies as made at import, for the indexed duplicate
    // search: the list, its two objects, their classes and are_duplicates.
    kDefaultList,
    kSameLineStrategy,
    kSimilarStrategy,
    kSameLineClass,
    kSimilarClass,
    kSameLineMethod,
    kSimilarMethod,
    kStateSlotCount,
};
static_assert(kStateSlotCount <= pybridge::kStateSlots);

void bind_reply_threads(ModuleBody& body);         // _REPLY_THREAD_SYSTEM_PROMPT .. _parse_thread_decisions
void bind_strategies(ModuleBody& body);            // DeduplicationStrategy .. _DEFAULT_STRATEGIES
void bind_contradiction_groups(ModuleBody& body);  // _detect_contradiction_groups
void bind_synthesis_prompt(ModuleBody& body);      // _build_synthesis_prompt, _parse_synthesis_response
void bind_synthesis(ModuleBody& body);             // _synthesise_contradictions
void bind_consolidation(ModuleBody& body);         // ConsolidationResult, consolidate

// Reply cleaning shared by both reply parsers: strip, remove a code fence,
// repair trailing commas. Returns the text to decode; errors propagate.
py::object clean_reply(py::handle raw, py::handle globals);

// group[0]: the finding whose location names a contradiction group.
py::object first_finding(py::handle group);

// The consolidator's model call, used for synthesis and for reply threads:
//   client.complete([{"role": "user", "content": user_text}], system=<system>,
//                   max_tokens=4096, temperature=0.2, agent_name=TAVI)
// evaluated in the interpreter's order: `complete` is looked up first, then
// the system text is made (fixed text) or read (a module global), then TAVI.
py::object complete_as_tavi(const pybridge::Args& args, py::handle client, py::handle user_text,
                            const char* system_text);
py::object complete_as_tavi(const pybridge::Args& args, py::handle client, py::handle user_text,
                            const pybridge::Name& system_global);

}  // namespace plyfold
