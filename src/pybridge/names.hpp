// The interned names the shared layer itself uses, declared once.
//
// The modules' rule: `n_` and the text itself, leading underscores dropped
// and capitals lowered; a dunder name is n_dunder_<word>. Only the shared
// layer's sources include this header.
#pragma once

#include "pybridge/calls.hpp"

namespace pybridge {

// --- module namespaces and import ---------------------------------------------
inline const Name n_dunder_annotations{"__annotations__"};
inline const Name n_dunder_builtins{"__builtins__"};
inline const Name n_dunder_doc{"__doc__"};
inline const Name n_dunder_name{"__name__"};
inline const Name n_dunder_module{"__module__"};
inline const Name n_dunder_package{"__package__"};
inline const Name n_dunder_prepare{"__prepare__"};
inline const Name n_dunder_qualname{"__qualname__"};
inline const Name n_dunder_spec{"__spec__"};
inline const Name n_initializing{"_initializing"};

// --- exception attributes and keywords -----------------------------------------
inline const Name n_name{"name"};
inline const Name n_path{"path"};
inline const Name n_name_from{"name_from"};

// --- inspect.signature() ---------------------------------------------------------
inline const Name n_inspect{"inspect"};
inline const Name n_parameter{"Parameter"};
inline const Name n_signature{"Signature"};
inline const Name n_positional_or_keyword{"POSITIONAL_OR_KEYWORD"};
inline const Name n_empty{"empty"};
inline const Name n_default{"default"};
inline const Name n_annotation{"annotation"};
inline const Name n_return_annotation{"return_annotation"};
inline const Name n_return{"return"};

}  // namespace pybridge
