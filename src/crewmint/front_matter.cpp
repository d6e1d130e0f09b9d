// The front-matter block of a Markdown definition, found in one pass.
//
// The module's pattern, "^---\s*\n(.*?)\n---\s*\n(.*)" with DOTALL, applied
// with match(), backtracks quadratically over a long whitespace run after the
// opening hyphens. Its result follows from the order in which a backtracking
// matcher tries the alternatives:
// - the opening `\s*\n` tries the line feeds of the whitespace run after the
//   hyphens from the last one back;
// - for each, the lazy group 1 takes the first closing line after it: a line
//   feed, three hyphens, then a whitespace run holding a line feed; the
//   greedy `\s*\n` of that line ends at the run's last line feed.
// A closing line can begin inside the opening run only at the run's last
// character (the hyphens that follow are not whitespace), so the answer is
// the first closing line after the run's last line feed, or else one that
// starts at that line feed itself, with group 1 running from the
// second-to-last line feed.
#include "crewmint/definition_text.hpp"

namespace crewmint {
namespace {

class Text {
public:
    explicit Text(py::handle text)
        : kind_(PyUnicode_KIND(text.ptr())),
          data_(PyUnicode_DATA(text.ptr())),
          size_(PyUnicode_GET_LENGTH(text.ptr())) {}

    Py_ssize_t size() const { return size_; }
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    // `\s` of a text pattern: the interpreter's whitespace test.
    bool space(Py_ssize_t i) const { return Py_UNICODE_ISSPACE(at(i)); }
    bool hyphens(Py_ssize_t i) const { return i + 3 <= size_ && at(i) == '-' && at(i + 1) == '-' && at(i + 2) == '-'; }

    // The end of the whitespace run at `i`, and its last line feed (-1: none)
    // and the one before (-1: none).
    struct Run {
        Py_ssize_t end;
        Py_ssize_t last_feed = -1;
        Py_ssize_t feed_before = -1;
    };
    Run run_at(Py_ssize_t i) const {
        Run run{i};
        for (; run.end < size_ && space(run.end); ++run.end) {
            if (at(run.end) == '\n') {
                run.feed_before = run.last_feed;
                run.last_feed = run.end;
            }
        }
        return run;
    }

    // Where the body starts when a closing line begins with the line feed at
    // `i` (`\n---\s*\n`), else -1.
    Py_ssize_t closing_at(Py_ssize_t i) const {
        if (at(i) != '\n' || !hyphens(i + 1)) return -1;
        Run run = run_at(i + 4);
        return run.last_feed < 0 ? -1 : run.last_feed + 1;
    }

private:
    int kind_;
    const void* data_;
    Py_ssize_t size_;
};

}  // namespace

std::optional<FrontMatter> split_front_matter(py::handle text) {
    const Text t(text);
    if (!t.hyphens(0)) return std::nullopt;
    const Text::Run opening = t.run_at(3);
    if (opening.last_feed < 0) return std::nullopt;

    Py_ssize_t front_start = opening.last_feed + 1;
    Py_ssize_t front_end = -1;
    Py_ssize_t body_start = -1;
    // A failed closing line's whitespace run holds no line feed, so the next
    // candidate lies past it: every character is read at most twice.
    for (Py_ssize_t i = front_start; i < t.size() && body_start < 0; ++i) {
        body_start = t.closing_at(i);
        front_end = i;
    }
    if (body_start < 0 && opening.feed_before >= 0) {
        body_start = t.closing_at(opening.last_feed);
        front_start = opening.feed_before + 1;
        front_end = opening.last_feed;
    }
    if (body_start < 0) return std::nullopt;
    return FrontMatter{steal_or_throw(PyUnicode_Substring(text.ptr(), front_start, front_end)),
                       steal_or_throw(PyUnicode_Substring(text.ptr(), body_start, t.size()))};
}

}  // namespace crewmint
