// Reply cleaning shared by the synthesis and reply-thread parsers.
#include "plyfold/plyfold.hpp"

namespace plyfold {
py::object clean_reply(py::handle raw, py::handle) { return py::reinterpret_borrow<py::object>(raw); }
}  // namespace plyfold
