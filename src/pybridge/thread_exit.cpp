// What a thread that the interpreter ends at exit does in our code: see
// python.hpp.
#include <unistd.h>

#include <cxxabi.h>

#include "pybridge/python.hpp"

namespace pybridge {

PYBRIDGE_CATCHES_FORCED_UNWIND void release_last(PyObject* object) noexcept {
    try {
        (Py_DECREF)(object);
    } catch (abi::__forced_unwind&) {
        // Ended inside a finaliser; a destructor may be below, where the
        // unwind cannot pass.
        park_thread();
    }
}

void park_thread() noexcept {
    for (;;) pause();
}

}  // namespace pybridge
