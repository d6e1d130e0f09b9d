// The one shape of model call that plyfold makes.
#include "plyfold/names.hpp"
#include "plyfold/plyfold.hpp"

namespace plyfold {
namespace {

using pybridge::Args;
using pybridge::check_status;
using pybridge::steal_or_throw;

// `system_text()` runs between the lookup of `complete` and the read of TAVI,
// where the interpreter evaluates the `system=` argument.
template <typename SystemText>
py::object complete_with(const Args& args, py::handle client, py::handle user_text, SystemText system_text) {
    py::object complete = pybridge::attr(client, n_complete);
    py::dict message = new_dict();
    check_status(PyDict_SetItem(message.ptr(), n_role.ptr(), n_user.ptr()));
    check_status(PyDict_SetItem(message.ptr(), n_content.ptr(), user_text.ptr()));
    py::list messages = new_list();
    messages.append(message);
    py::object system = system_text();
    py::object max_tokens = steal_or_throw(PyLong_FromLong(4096));
    py::object temperature = steal_or_throw(PyFloat_FromDouble(0.2));
    py::object agent = args.global(n_tavi);
    return pybridge::call(
        complete, {messages},
        {{n_system, system}, {n_max_tokens, max_tokens}, {n_temperature, temperature}, {n_agent_name, agent}});
}

}  // namespace

py::object complete_as_tavi(const Args& args, py::handle client, py::handle user_text, const char* system_text) {
    return complete_with(args, client, user_text, [system_text] { return new_text(system_text); });
}

py::object complete_as_tavi(const Args& args, py::handle client, py::handle user_text,
                            const pybridge::Name& system_global) {
    return complete_with(args, client, user_text, [&args, &system_global] { return args.global(system_global); });
}

}  // namespace plyfold
