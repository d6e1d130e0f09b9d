// Reply cleaning shared by the synthesis and reply-thread parsers.
//
// The text operations (strip, startswith, splitlines, slicing, comparison)
// are the host's own, called on whatever the reply is, so odd inputs fail
// with the interpreter's errors. Only the trailing-comma repair is native: it
// must leave JSON string contents alone, which a plain regex cannot do.
#include <utility>
#include <vector>

#include "plyfold/names.hpp"
#include "plyfold/plyfold.hpp"

namespace plyfold {
namespace {

using pybridge::call_method;
using pybridge::steal_or_throw;
using pybridge::truth;

py::object slice_item(py::handle sequence, py::handle start, py::handle stop) {
    py::object slice = steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return steal_or_throw(PyObject_GetItem(sequence.ptr(), slice.ptr()));
}

// Everything between the opening fence line and the first closing fence line
// (or the end), joined with line feeds and stripped.
py::object remove_fence(py::handle clean) {
    py::object lines = call_method(clean, n_splitlines);
    py::object one = steal_or_throw(PyLong_FromLong(1));
    py::object inner_lines = slice_item(lines, one, py::none());

    Py_ssize_t close_idx = -1;
    Py_ssize_t index = 0;
    for (py::handle line : pybridge::iterate(inner_lines)) {
        py::object stripped = call_method(line, n_strip);
        py::object equal = steal_or_throw(PyObject_RichCompare(stripped.ptr(), n_fence.ptr(), Py_EQ));
        if (truth(equal)) {
            close_idx = index;
            break;
        }
        ++index;
    }
    if (close_idx < 0) close_idx = pybridge::length(inner_lines);

    py::object stop = steal_or_throw(PyLong_FromSsize_t(close_idx));
    py::object kept = slice_item(inner_lines, py::none(), stop);
    py::object joined = steal_or_throw(PyUnicode_Join(n_line_feed.ptr(), kept.ptr()));
    return call_method(joined, n_strip);
}

// A comma outside any JSON string, followed by whitespace (the same set as
// the regex class \s for text) and a closing brace or bracket, goes together
// with that whitespace. Returns the spans to drop, in order.
template <typename Char>
std::vector<std::pair<Py_ssize_t, Py_ssize_t>> trailing_commas(const Char* text, Py_ssize_t length) {
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;
    bool in_string = false;
    bool escaped = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == ',') {
            Py_ssize_t j = i + 1;
            while (j < length && Py_UNICODE_ISSPACE(text[j])) ++j;
            if (j < length && (text[j] == '}' || text[j] == ']')) {
                spans.emplace_back(i, j);
                i = j;  // the bracket stays and cannot start a span itself
            }
        }
    }
    return spans;
}

template <typename Char>
py::object drop_spans(int kind, const Char* text, Py_ssize_t length,
                      const std::vector<std::pair<Py_ssize_t, Py_ssize_t>>& spans) {
    std::vector<Char> out;
    out.reserve(static_cast<size_t>(length));
    Py_ssize_t from = 0;
    for (const auto& [start, stop] : spans) {
        out.insert(out.end(), text + from, text + start);
        from = stop;
    }
    out.insert(out.end(), text + from, text + length);
    // Narrows to the smallest kind, as dropped whitespace may have been the
    // only wide character.
    return steal_or_throw(PyUnicode_FromKindAndData(kind, out.data(), static_cast<Py_ssize_t>(out.size())));
}

template <typename Char>
py::object repair_text(py::handle clean, int kind) {
    const Char* text = static_cast<const Char*>(PyUnicode_DATA(clean.ptr()));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(clean.ptr());
    auto spans = trailing_commas(text, length);
    if (spans.empty()) return py::reinterpret_borrow<py::object>(clean);
    return drop_spans(kind, text, length, spans);
}

py::object repair_trailing_commas(py::handle clean, py::handle globals) {
    if (!PyUnicode_Check(clean.ptr())) {
        // Not text: let the host's own substitution report it exactly as it would.
        py::object sub = pybridge::attr(pybridge::global(globals, n_re), n_sub);
        return pybridge::call(sub, {n_trailing_comma_pattern.handle(), n_first_group.handle(), clean});
    }
    switch (PyUnicode_KIND(clean.ptr())) {
        case PyUnicode_1BYTE_KIND:
            return repair_text<Py_UCS1>(clean, PyUnicode_1BYTE_KIND);
        case PyUnicode_2BYTE_KIND:
            return repair_text<Py_UCS2>(clean, PyUnicode_2BYTE_KIND);
        default:
            return repair_text<Py_UCS4>(clean, PyUnicode_4BYTE_KIND);
    }
}

}  // namespace

py::object clean_reply(py::handle raw, py::handle globals) {
    py::object clean = call_method(raw, n_strip);
    py::object fenced = steal_or_throw(PyObject_CallMethodOneArg(clean.ptr(), n_startswith.ptr(), n_fence.ptr()));
    if (truth(fenced)) clean = remove_fence(clean);
    return repair_trailing_commas(clean, globals);
}

}  // namespace plyfold
