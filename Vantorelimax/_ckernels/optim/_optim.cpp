// The _optim extension module: Python entry points of the optimisers.
#include "vexal_py.h"

using namespace vexal::py;

namespace {

const char kModuleDoc[] = "Native bound-constrained optimisers: L-BFGS-B and Nelder-Mead.";

int exec_optim(PyObject *module) {
    if (import_as(module, "numpy", "np") < 0) return -1;
    Ref test(PyDict_New());
    if (!test) return -1;
    return PyModule_AddObjectRef(module, "__test__", test.get());
}

const ModuleInfo kInfo = {"_optim", kModuleDoc, exec_optim};

}  // namespace

PyMODINIT_FUNC PyInit__optim(void) { return module_init(&kInfo); }
