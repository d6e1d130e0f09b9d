// Indexed duplicate search for the built-in strategies.
//
// The plain search asks every strategy about every kept finding in turn. When
// the strategies are the untouched import-made defaults and every finding
// holds plain texts and numbers, nothing in that search can run host code, so
// its outcome depends only on those values: an index over them finds the same
// first match for every candidate, much faster.
//
// Whether that holds is decided before anything is read, from what can be
// checked without running host code: exact types of the values, generic
// attribute lookup, and only exact texts as keys of the instance and class
// dictionaries the lookups search (a text subclass key runs its own __eq__).
#pragma once

#include "pybridge/state.hpp"

namespace plyfold::dedup_index {

namespace py = pybind11;

// Records in the module copy's state the default list, its two objects and
// their classes and methods as made at import by that copy.
void remember_defaults(const pybridge::State& state, py::handle list, py::handle same_line, py::handle similar);

// Runs the duplicate search over `findings` with the strategies `active` when
// the index gives the plain search's result, trusting only the defaults of
// the copy whose state is given; appends the kept findings to `kept` and adds
// the duplicates to `removed`. Returns false, having done nothing observable,
// when the plain search must run instead.
bool deduplicate(const pybridge::State& state, py::handle findings, py::handle active, py::list& kept,
                 Py_ssize_t& removed);

}  // namespace plyfold::dedup_index
