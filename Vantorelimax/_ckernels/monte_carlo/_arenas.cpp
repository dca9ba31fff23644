// The _arenas extension module: buffer allocation for Monte Carlo runs. The
// deliverable also exports the native kernels of every subsystem but the
// optimisers.
#include "vexal_py.h"

using namespace vexal::py;

namespace {

const char kModuleDoc[] =
    "The Python planner resolves lane sizes and output layouts. This module turns that plan "
    "and a run's n_rep into the arrays the native runner executes over. Step-context lowering "
    "supplies static data separately.";

int exec_arenas(PyObject *module) {
    if (import_as(module, "os", "os") < 0) return -1;
    if (import_as(module, "numpy", "np") < 0) return -1;
    Ref test(PyDict_New());
    if (!test) return -1;
    return PyModule_AddObjectRef(module, "__test__", test.get());
}

const ModuleInfo kInfo = {"_arenas", kModuleDoc, exec_arenas};

}  // namespace

PyMODINIT_FUNC PyInit__arenas(void) { return module_init(&kInfo); }
