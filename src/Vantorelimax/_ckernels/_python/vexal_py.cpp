// Module definition, function type, binder, argument checks, conversions, the
// module's np and typed views shared by the extension modules. Each deliverable
// links its own copy, so the static state below (the module object, the
// interpreter id, the interned names) is per deliverable.
#include "_python/vexal_py.hpp"

#include "_common/vexal_simd.hpp"

#include <structmember.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexal::py {

namespace {

// The module description passed to module_init, read later by module_exec and populate.
const ModuleInfo *g_info = nullptr;
// Set at the start of module_exec and cleared again if exec fails. module_create returns it for a
// repeated create.
PyObject *g_module = nullptr;  // strong reference once executed
// The id of the first interpreter that created the module, or -1 before that; module_create
// refuses any other interpreter.
int64_t g_main_interpreter = -1;

// ---------------------------------------------------------------- binding

void raise_argtuple(const Params &p, Py_ssize_t found) {
    // The word is "at least" when too few are found and "at most" when too many. It becomes
    // "exactly" when nothing is optional. For example, with 2 required of 3, finding 1 gives
    // "takes at least 2 positional arguments (1 given)", and finding 4 gives "at most 3".
    const char *more_or_less;
    Py_ssize_t expected;
    if (found < p.n_required) {
        expected = p.n_required;
        more_or_less = "at least";
    } else {
        expected = p.n;
        more_or_less = "at most";
    }
    if (p.n_required == p.n) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 p.func_name, more_or_less, expected, expected == 1 ? "" : "s", found);
}

// A key that is not a string never matches a name, so it stays unused and bind reports it
// afterwards.
bool key_is(PyObject *key, const char *name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// ---------------------------------------------------------------- function type

struct FuncObject {
    // The vectorcall slot lives in each object at tp_vectorcall_offset, so a call goes straight to
    // func_vectorcall without building an argument tuple.
    PyObject_HEAD vectorcallfunc vectorcall;
    // The definition is not released by dealloc; its params, impl, doc and defaults drive binding
    // and introspection.
    const FunctionDef *def;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    // A tuple holding one value per optional parameter. Optional parameter i is at index i -
    // n_required.
    PyObject *defaults;
    // Null until the instance dict is first needed; it is created and reached through
    // PyObject_GenericGetDict and tp_dictoffset.
    PyObject *dict;
};

// values has kMaxParams slots, and add_function rejects any definition with more parameters.
// Optional parameters not supplied are filled with borrowed items of the defaults tuple before
// impl runs.
PyObject *func_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    const Params &p = f->def->params;
    PyObject *values[kMaxParams];
    if (bind(p, args, nargsf, kwnames, values) != 0) return nullptr;
    for (Py_ssize_t i = p.n_required; i < p.n; ++i)
        if (!values[i]) values[i] = PyTuple_GET_ITEM(f->defaults, i - p.n_required);
    return f->def->impl(Args(values));
}

// Visits the four references that can take part in cycles. name and qualname are released only in
// func_dealloc.
int func_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    return 0;
}

int func_clear(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    return 0;
}

void func_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    // The object is untracked before its references are cleared, so the collector never visits a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    func_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    PyObject_GC_Del(self);
}

PyObject *func_repr(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->name);
}
PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->qualname);
}
PyObject *get_doc(PyObject *self, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    // set_doc receives null when __doc__ is deleted, and the getter then reports None.
    return Py_NewRef(f->doc ? f->doc : Py_None);
}
int set_doc(PyObject *self, PyObject *v, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    Py_XSETREF(f->doc, Py_XNewRef(v));
    return 0;
}
PyObject *get_defaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    // An empty defaults tuple is reported as None, as a Python function without defaults reports
    // it.
    if (PyTuple_GET_SIZE(f->defaults) == 0) Py_RETURN_NONE;
    return Py_NewRef(f->defaults);
}
// These functions have no keyword-only parameters.
PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }

// inspect.signature() support: the parameter table as a Signature.
PyObject *get_signature(PyObject *self, void *) {
    // Every parameter becomes POSITIONAL_OR_KEYWORD, and each parameter at index n_required or
    // later gets its default. Each lookup below runs only if the one before succeeded, so the
    // single null check on list covers them all.
    auto *f = reinterpret_cast<FuncObject *>(self);
    const Params &p = f->def->params;
    Ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref param_cls(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref sig_cls(param_cls ? PyObject_GetAttrString(inspect.get(), "Signature") : nullptr);
    Ref kind(sig_cls ? PyObject_GetAttrString(param_cls.get(), "POSITIONAL_OR_KEYWORD") : nullptr);
    Ref list(kind ? PyList_New(p.n) : nullptr);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < p.n; ++i) {
        Ref kw(PyDict_New());
        if (!kw) return nullptr;
        if (i >= p.n_required &&
            PyDict_SetItemString(kw.get(), "default",
                                 PyTuple_GET_ITEM(f->defaults, i - p.n_required)) < 0)
            return nullptr;
        Ref args(Py_BuildValue("(sO)", p.names[i], kind.get()));
        PyObject *par = args ? PyObject_Call(param_cls.get(), args.get(), kw.get()) : nullptr;
        if (!par) return nullptr;
        // PyList_SET_ITEM steals par, so par needs no release of its own.
        PyList_SET_ITEM(list.get(), i, par);
    }
    return PyObject_CallOneArg(sig_cls.get(), list.get());
}

// A string returned from __reduce__ makes pickle store a reference to the global of that name in
// __module__, rather than the object's contents.
PyObject *func_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->qualname);
}

// __dict__ goes through the generic accessors, which use tp_dictoffset. __doc__ is the only other
// entry that is writable.
PyGetSetDef func_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __module__ is a writable object member. The two offset members expose the slot offsets
// read-only.
PyMemberDef func_members[] = {
    {"__module__", T_OBJECT, offsetof(FuncObject, module), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type; ready_func_type fills in its slots on the first exec.
PyTypeObject FuncType = {PyVarObject_HEAD_INIT(nullptr, 0)};

int ready_func_type() {
    // A type that is already ready is left alone, so a second call costs nothing.
    if (FuncType.tp_flags & Py_TPFLAGS_READY) return 0;
    FuncType.tp_name = "vexal_function";
    FuncType.tp_basicsize = sizeof(FuncObject);
    FuncType.tp_dealloc = func_dealloc;
    FuncType.tp_vectorcall_offset = offsetof(FuncObject, vectorcall);
    FuncType.tp_repr = func_repr;
    // PyVectorcall_Call turns a call with a tuple and a dict into a vectorcall, so both call paths
    // bind arguments the same way.
    FuncType.tp_call = PyVectorcall_Call;
    FuncType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    FuncType.tp_traverse = func_traverse;
    FuncType.tp_clear = func_clear;
    FuncType.tp_methods = func_methods;
    FuncType.tp_members = func_members;
    FuncType.tp_getset = func_getset;
    FuncType.tp_dictoffset = offsetof(FuncObject, dict);
    return PyType_Ready(&FuncType);
}

// Creates the function object and binds it in the module under its name.
int add_function(PyObject *module, const FunctionDef *def) {
    // Checked before anything is built, so the values array in func_vectorcall can never overflow.
    if (def->params.n > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return -1;
    }
    // The number of optional parameters, which is the length of the defaults tuple and of
    // def->defaults as read here.
    const Py_ssize_t n_def = def->params.n - def->params.n_required;
    Ref defaults(PyTuple_New(n_def));
    if (!defaults) return -1;
    for (Py_ssize_t i = 0; i < n_def; ++i) {
        PyObject *v = make_default(def->defaults[i]);
        // The tuple starts with empty slots, so releasing defaults here also releases the items
        // set so far.
        if (!v) return -1;
        PyTuple_SET_ITEM(defaults.get(), i, v);
    }
    auto *f = PyObject_GC_New(FuncObject, &FuncType);
    if (!f) return -1;
    f->vectorcall = func_vectorcall;
    f->def = def;
    f->name = PyUnicode_InternFromString(def->params.func_name);
    f->qualname = Py_XNewRef(f->name);
    f->module = PyModule_GetNameObject(module);
    f->doc = def->doc ? PyUnicode_FromString(def->doc) : Py_NewRef(Py_None);
    f->defaults = defaults.release();
    f->dict = nullptr;
    // All fields are set before tracking. The object is then owned by fn before the failure check,
    // so a null name, module or doc is released through func_dealloc, whose Py_CLEAR calls accept
    // nulls.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    Ref fn(reinterpret_cast<PyObject *>(f));
    if (!f->name || !f->module || !f->doc) return -1;
    // PyModule_AddObjectRef takes a reference of its own; fn drops the local one on return.
    return PyModule_AddObjectRef(module, def->params.func_name, fn.get());
}

// ---------------------------------------------------------------- module slots

int copy_spec_attr(PyObject *spec, PyObject *dict, const char *from, const char *to,
                   bool allow_none) {
    // A missing attribute is skipped without error; any other failure propagates.
    Ref value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // With allow_none false, a None value is not copied. This applies to __path__, so a spec with
    // no search locations leaves the module without __path__.
    if (!allow_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(dict, to, value.get());
}

PyObject *module_create(PyObject *spec, PyModuleDef *) {
    // Static state such as g_module belongs to one interpreter, so a create from any other
    // interpreter is refused.
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_main_interpreter == -1) {
        g_main_interpreter = current;
    } else if (current != g_main_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated create in the same interpreter returns the executed module; module_exec then sees
    // that g_module equals module and does nothing.
    if (g_module) return Py_NewRef(g_module);
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    // Borrowed reference to the new module's dict, which lives as long as module.
    PyObject *dict = PyModule_GetDict(module.get());
    if (copy_spec_attr(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attr(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false) < 0)
        return nullptr;
    return module.release();
}

int check_version() {
    int rt_major = 0, rt_minor = 0;
    // Parses the leading "major.minor" of the runtime version. If it cannot be parsed, no warning
    // is given.
    if (std::sscanf(Py_GetVersion(), "%d.%d", &rt_major, &rt_minor) != 2) return 0;
    if (rt_major == PY_MAJOR_VERSION && rt_minor == PY_MINOR_VERSION) return 0;
    // A mismatch is only a RuntimeWarning. It returns -1 only when a warning filter turns it into
    // an error. The module name comes from g_module, which module_exec sets before this call.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime "
                            "version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, PyModule_GetName(g_module),
                            "does not match", rt_major, rt_minor);
}

// The library's VEXAL_CPU_LEVEL is read now at the latest; a value its kernels
// do not accept fails the import.
int check_cpu_level() {
    // This may be the first call of cpu_setting(), which then reads the environment.
    const vexal::CpuSetting &s = vexal::cpu_setting();
    if (s.valid) return 0;
    // The filesystem decoding keeps bytes that are not valid UTF-8 from failing, so %R can show
    // the value as given.
    Ref value(PyUnicode_DecodeFSDefault(s.value));
    if (!value) return -1;
    PyErr_Format(PyExc_ImportError,
                 "VEXAL_CPU_LEVEL is %R%s: expected 'baseline', 'avx2' or 'avx512' (in any case), "
                 "or the variable unset for the highest level the processor supports",
                 value.get(), s.truncated ? " (truncated)" : "");
    return -1;
}

// The module's top level: its own exec step, the imports, the functions and
// an empty __test__.
int populate(PyObject *module) {
    // The module's own exec hook runs first, then the imports and functions are bound.
    if (g_info->exec && g_info->exec(module) < 0) return -1;
    // Each imported module is bound in the module under its alias.
    for (const Import &imp : g_info->imports) {
        Ref m(PyImport_ImportModule(imp.module));
        if (!m || PyModule_AddObjectRef(module, imp.as, m.get()) < 0) return -1;
    }
    for (const FunctionDef *def : g_info->functions)
        if (add_function(module, def) < 0) return -1;
    Ref test(PyDict_New());
    if (!test) return -1;
    return PyModule_AddObjectRef(module, "__test__", test.get());
}

// g_module is set before the checks because check_version and compat_type read its name. It is
// cleared on failure, so a later import can try again.
int module_exec(PyObject *module) {
    if (g_module) {
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g_info->name);
        return -1;
    }
    g_module = Py_NewRef(module);
    if (ready_func_type() < 0 || check_version() < 0 || check_cpu_level() < 0 ||
        populate(module) < 0) {
        Py_CLEAR(g_module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT};

}  // namespace

// ---------------------------------------------------------------- binding

int bind(const Params &p, PyObject *const *args, size_t nargsf, PyObject *kwnames,
         PyObject **values) {
    // Every slot starts null, so an unfilled optional parameter stays null for func_vectorcall to
    // fill from the defaults.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < p.n; ++i) values[i] = nullptr;
    if (nargs > p.n) {
        raise_argtuple(p, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    if (nkw == 0) {
        if (nargs < p.n_required) {
            raise_argtuple(p, nargs);
            // raise_argtuple sets the TypeError, and append_error extends it. For example, f(a, b,
            // c=...) called as f(1) gives "f() takes at least 2 positional arguments (1 given): b
            // is missing".
            return append_error("%s is missing", p.names[nargs]);
        }
        return 0;
    }
    PyObject *const *kwvalues = args + nargs;
    // Up to twice kMaxParams keywords are tracked on the stack; only a larger call allocates the
    // flags.
    bool used[kMaxParams * 2] = {};
    bool *usedp = nkw <= kMaxParams * 2 ? used : static_cast<bool *>(std::calloc(nkw, 1));
    if (!usedp) {
        PyErr_NoMemory();
        return -1;
    }
    int rc = 0;
    Py_ssize_t left = nkw;
    // Only parameters after the positionals are matched. The first unused keyword with the same
    // name fills each one.
    for (Py_ssize_t i = nargs; i < p.n && rc == 0; ++i) {
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            if (!usedp[j] && key_is(PyTuple_GET_ITEM(kwnames, j), p.names[i])) {
                values[i] = kwvalues[j];
                usedp[j] = true;
                --left;
                break;
            }
        }
        // The first required parameter left unfilled is reported, and i serves as the count found.
        // For example, f(1, c=2) with a and b required reports "(1 given): b is missing".
        if (!values[i] && i < p.n_required) {
            raise_argtuple(p, i);
            append_error("%s is missing", p.names[i]);
            rc = -1;
        }
    }
    // Only the first leftover keyword is reported. A non-string key gives one message, a name
    // already given by position gives "multiple values", and any other name gives "unexpected
    // keyword argument". left reaching zero skips this loop.
    for (Py_ssize_t j = 0; j < nkw && rc == 0 && left > 0; ++j) {
        if (usedp[j]) continue;
        PyObject *key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.func_name);
            rc = -1;
            break;
        }
        bool positional = false;
        for (Py_ssize_t i = 0; i < nargs; ++i) positional = positional || key_is(key, p.names[i]);
        if (positional)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         p.func_name, key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         p.func_name, key);
        rc = -1;
    }
    if (usedp != used) std::free(usedp);
    return rc;
}

// Returns a new reference for each kind; Int and Float come from the stored long long and double.
PyObject *make_default(const Default &d) {
    switch (d.kind) {
        case DefaultKind::None: Py_RETURN_NONE;
        case DefaultKind::False: Py_RETURN_FALSE;
        case DefaultKind::True: Py_RETURN_TRUE;
        case DefaultKind::Int: return PyLong_FromLongLong(d.i);
        case DefaultKind::Float: return PyFloat_FromDouble(d.f);
    }
    // Reached only for a kind outside the enumeration.
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- argument checks

int check_arg_type(PyObject *o, PyTypeObject *type, const char *arg) {
    // None always passes. Otherwise the type must be exactly type, so a subclass instance is
    // rejected.
    if (o == Py_None || Py_IS_TYPE(o, type)) return 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg,
                 type->tp_name, Py_TYPE(o)->tp_name);
    return -1;
}

// Like check_arg_type but None passes only when none_ok; the messages distinguish None from a
// wrong type.
int check_type(PyObject *o, PyTypeObject *type, bool none_ok) {
    if (Py_IS_TYPE(o, type) || (none_ok && o == Py_None)) return 0;
    if (o == Py_None)
        PyErr_SetString(PyExc_TypeError,
                        "cannot pass None into a C function argument that is declared 'not None'");
    else
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name,
                     Py_TYPE(o)->tp_name);
    return -1;
}

PyObject *item_at(PyObject *seq, Py_ssize_t i) {
    // Lists and tuples go through the sequence protocol. Any other object is indexed with an int
    // key through __getitem__, so a dict keyed by ints works too. The result is a new reference.
    if (PyList_Check(seq) || PyTuple_Check(seq)) return PySequence_GetItem(seq, i);
    Ref idx(PyLong_FromSsize_t(i));
    return idx ? PyObject_GetItem(seq, idx.get()) : nullptr;
}

int item_i64(PyObject *seq, Py_ssize_t i, i64 *out, const char *arg) {
    Ref item(item_at(seq, i));
    return item ? to_i64(item.get(), out, arg) : -1;
}

// True when the type has either a mapping subscript or a sequence item slot, the two routes
// item_at can use.
bool indexable(PyObject *o) {
    const PyTypeObject *t = Py_TYPE(o);
    return (t->tp_as_mapping && t->tp_as_mapping->mp_subscript) ||
           (t->tp_as_sequence && t->tp_as_sequence->sq_item);
}

// ---------------------------------------------------------------- argument errors

namespace {
// Index 0 holds the class for attribute_error and index 1 the other class. Each is created by
// compat_type on first use and never released.
PyObject *g_compat[2] = {};  // made on first use, kept for the process

// __reduce__ of the compat types: the new type alone with the same arguments,
// which unpickles without looking the class up in the module.
PyObject *compat_reduce(PyObject *, PyObject *self) {
    // The instance method binds the exception as self. The built-in base is chosen by whether self
    // is also an AttributeError, so unpickling gives a plain TypeError or ValueError with the same
    // args.
    PyObject *base = PyErr_GivenExceptionMatches(self, PyExc_AttributeError) ? PyExc_TypeError
                                                                             : PyExc_ValueError;
    Ref args(PyObject_GetAttrString(self, "args"));
    return args ? PyTuple_Pack(2, base, args.get()) : nullptr;
}
PyMethodDef compat_reduce_def = {"__reduce__", compat_reduce, METH_O, nullptr};
}  // namespace

PyObject *compat_type(Compat kind) {
    // attribute_error maps to ArgumentTypeError, which is both a TypeError and an AttributeError.
    // Every other kind maps to ArgumentValueError, which is both a ValueError and an IndexError.
    const int i = kind == Compat::attribute_error ? 0 : 1;
    if (g_compat[i]) return g_compat[i];
    const char *name = i == 0 ? "ArgumentTypeError" : "ArgumentValueError";
    Ref qualified(
        PyUnicode_FromFormat("%s.%s", g_module ? PyModule_GetName(g_module) : "vexal", name));
    Ref bases(i == 0 ? PyTuple_Pack(2, PyExc_TypeError, PyExc_AttributeError)
                     : PyTuple_Pack(2, PyExc_ValueError, PyExc_IndexError));
    Ref dict(PyDict_New());
    Ref fn(dict ? PyCFunction_New(&compat_reduce_def, nullptr) : nullptr);
    // PyInstanceMethod_New makes the built-in function bind the instance when it is looked up on
    // it, as a Python method would.
    Ref method(fn ? PyInstanceMethod_New(fn.get()) : nullptr);
    // Each Ref above is made only if the one it depends on exists, so one test catches any failure
    // with its error still set.
    if (!qualified || !bases || !method ||
        PyDict_SetItemString(dict.get(), "__reduce__", method.get()) < 0)
        return nullptr;
    const char *qname = PyUnicode_AsUTF8(qualified.get());
    if (!qname) return nullptr;
    g_compat[i] = PyErr_NewException(qname, bases.get(), dict.get());
    return g_compat[i];
}

int raise_compat(Compat kind, const char *fmt, ...) {
    // Any error already set is discarded before the new one is made.
    PyErr_Clear();  // the AttributeError or IndexError this replaces
    va_list va;
    va_start(va, fmt);
    Ref msg(PyUnicode_FromFormatV(fmt, va));
    va_end(va);
    // If the class cannot be created, its error is left set; -1 is returned either way.
    PyObject *type = msg ? compat_type(kind) : nullptr;
    if (type) PyErr_SetObject(type, msg.get());
    return -1;
}

// ---------------------------------------------------------------- pending errors

PendingError::PendingError() {
#if PY_VERSION_HEX >= 0x030C0000
    // Takes the raised exception out of the error indicator, so the describing code that follows
    // can call into Python with no error set.
    exc_ = PyErr_GetRaisedException();
#else
    PyObject *type, *tb;
    PyErr_Fetch(&type, &exc_, &tb);
    PyErr_NormalizeException(&type, &exc_, &tb);
    // The traceback is stored on the exception object, so restoring it later keeps the traceback.
    if (exc_ && tb) PyException_SetTraceback(exc_, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
}

// An error that was never raised again is restored on scope exit, so an early return cannot lose
// it.
PendingError::~PendingError() {
    if (exc_) raise(nullptr);
}

int PendingError::raise(PyObject *detail) {
    // Building the detail or extending the message may itself fail; both errors are dropped so the
    // original one is what gets restored.
    PyErr_Clear();  // whatever making the detail left
    if (detail && exc_) extend(detail);
    PyErr_Clear();
    // With no pending exception, this returns -1 with nothing set.
    if (!exc_) return -1;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc_);
#else
    PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc_)));
    // PyErr_Restore steals the type, the exception and the new traceback reference, so exc_ is
    // handed over rather than released.
    PyErr_Restore(type, exc_, PyException_GetTraceback(exc_));
#endif
    exc_ = nullptr;
    return -1;
}

void PendingError::extend(PyObject *detail) {
    // Only TypeError, ValueError and OverflowError are extended, Unicode errors excepted, and only
    // when args is a single string.
    const bool argument_error = (PyErr_GivenExceptionMatches(exc_, PyExc_TypeError) ||
                                 PyErr_GivenExceptionMatches(exc_, PyExc_ValueError) ||
                                 PyErr_GivenExceptionMatches(exc_, PyExc_OverflowError)) &&
                                !PyErr_GivenExceptionMatches(exc_, PyExc_UnicodeError);
    if (!argument_error) return;
    Ref args(PyObject_GetAttrString(exc_, "args"));
    if (!args || !PyTuple_CheckExact(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) return;
    PyObject *msg = PyTuple_GET_ITEM(args.get(), 0);
    if (!PyUnicode_Check(msg)) return;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(msg);
    // A message ending in '.' gets the detail as a second sentence: "Bad value." becomes "Bad
    // value. n is 3.". Any other message gets a colon: "an integer is required" becomes "an
    // integer is required: n is 'x'".
    const bool sentence = len > 0 && PyUnicode_READ_CHAR(msg, len - 1) == '.';
    Ref text(sentence ? PyUnicode_FromFormat("%U %U.", msg, detail)
                      : PyUnicode_FromFormat("%U: %U", msg, detail));
    Ref new_args(text ? PyTuple_Pack(1, text.get()) : nullptr);
    if (new_args) PyObject_SetAttrString(exc_, "args", new_args.get());
}

namespace {
// "a" or "an" before a word.
const char *article(const char *word) {
    // Testing word[0] stops strchr from matching the terminator of an empty word. So "int64" gets
    // "an", "float64" gets "a", and an empty word gets "a".
    return std::strchr("aeiouAEIOU", word[0]) && word[0] ? "an" : "a";
}

// The description of anything with a dtype and a shape, or null (no error
// set) for an object without them.
PyObject *describe_array(PyObject *o) {
    // Works by attributes alone, so any object with a dtype and a tuple shape is described as an
    // array.
    Ref dtype(PyObject_GetAttrString(o, "dtype"));
    Ref shape(dtype ? PyObject_GetAttrString(o, "shape") : nullptr);
    if (!shape || !PyTuple_Check(shape.get())) {
        PyErr_Clear();
        return nullptr;
    }
    // A NumPy scalar or a 0-d array by its repr, np.float64(2.5), array(1.)
    if (PyTuple_GET_SIZE(shape.get()) == 0) {
        Ref r(PyObject_Repr(o));
        // The repr is used only when it is at most 60 characters; a longer one falls through to
        // the general description.
        if (r && PyUnicode_GET_LENGTH(r.get()) <= 60) return r.release();
        PyErr_Clear();
    }
    Ref dtype_s(PyObject_Str(dtype.get()));
    const char *dt = dtype_s ? PyUnicode_AsUTF8(dtype_s.get()) : nullptr;
    if (!dt) {
        PyErr_Clear();
        return nullptr;
    }
    const char *layout = "";
    Py_buffer b;
    // The buffer probe adds a layout word only for an exporter that supports buffers; the buffer
    // is released again at once.
    if (PyObject_CheckBuffer(o) && PyObject_GetBuffer(o, &b, PyBUF_RECORDS_RO) == 0) {
        if (b.readonly)
            layout = "read-only ";
        else if (!PyBuffer_IsContiguous(&b, 'C'))
            layout = "non-contiguous ";
        PyBuffer_Release(&b);
    }
    // Clears any error left by a buffer request that failed.
    PyErr_Clear();
    // The article follows the first word shown. For example, "a non-contiguous float64 array of
    // shape (3, 4)" or "an int64 array of shape (5,)".
    return PyUnicode_FromFormat("%s %s%s array of shape %R", article(*layout ? layout : dt), layout,
                                dt, shape.get());
}

constexpr Py_ssize_t kShortRepr = 60;

// Returns a new string, or null with an error set. describe turns that failure into the type-name
// description.
PyObject *describe_or_fail(PyObject *o) {
    if (o == Py_None) return PyUnicode_FromString("None");
    // bool is excluded because it is an int subclass and should show as True or False.
    if (PyLong_Check(o) && !PyBool_Check(o)) {
        Ref bits(PyObject_CallMethod(o, "bit_length", nullptr));
        const long nbits = bits ? PyLong_AsLong(bits.get()) : -1;
        if (nbits < 0) return nullptr;
        // An int of more than 128 bits is described by its size alone, for example "an integer of
        // 300 bits".
        if (nbits > 128) return PyUnicode_FromFormat("an integer of %ld bits", nbits);
        return PyLong_Type.tp_repr(o);  // as an int, also for an int subclass
    }
    if (PyType_Check(o)) return PyObject_Repr(o);  // <class 'x.StepArenas'>
    if (PyObject *a = describe_array(o)) return a;
    // Containers and strings show their repr only when they have at most 60 items and the repr
    // fits in 60 characters. Otherwise they are sized, for example "a list of 1000 items" or "a
    // str of 70 characters".
    const bool sized = PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) ||
                       PyUnicode_Check(o) || PyBytes_Check(o);
    if (sized || PyFloat_Check(o) || PyBool_Check(o) || PyComplex_Check(o)) {
        const Py_ssize_t n = sized ? PyObject_Size(o) : 0;
        if (n < 0) return nullptr;
        if (n <= kShortRepr) {
            Ref r(PyObject_Repr(o));
            if (!r) return nullptr;
            if (PyUnicode_GET_LENGTH(r.get()) <= kShortRepr) return r.release();
        }
        const char *name = Py_TYPE(o)->tp_name;
        const bool chars = PyUnicode_Check(o) || PyBytes_Check(o);
        return PyUnicode_FromFormat("%s %s of %zd %s", article(name), name, n,
                                    chars    ? "characters"
                                    : n == 1 ? "item"
                                             : "items");
    }
    // Anything else is named by its type alone, for example "a Foo object".
    return PyUnicode_FromFormat("%s %.200s object", article(Py_TYPE(o)->tp_name),
                                Py_TYPE(o)->tp_name);
}
}  // namespace

// Gives up only if even the type-name format fails; any other failure falls back to "a <type>
// object".
PyObject *describe(PyObject *o) {
    PyObject *d = describe_or_fail(o);
    if (d) return d;
    PyErr_Clear();
    return PyUnicode_FromFormat("%s %.200s object", article(Py_TYPE(o)->tp_name),
                                Py_TYPE(o)->tp_name);
}

// Appends a formatted detail to the error now set, through PendingError, and returns -1.
int append_error(const char *fmt, ...) {
    PendingError pending;
    va_list va;
    va_start(va, fmt);
    Ref detail(PyUnicode_FromFormatV(fmt, va));
    va_end(va);
    return pending.raise(detail.get());
}

// The detail reads "<arg> is <description><tail>", for example "n is 'x', expected an int".
int name_arg(const char *arg, PyObject *given, const char *tail) {
    PendingError pending;
    Ref what(describe(given));
    Ref detail(what ? PyUnicode_FromFormat("%s is %U%s", arg, what.get(), tail) : nullptr);
    return pending.raise(detail.get());
}

namespace {
// ValueError for an unpacking that found `got` values (fewer than two).
int raise_too_few(Py_ssize_t got, PairMessages messages) {
    // need_more gives the older wording, "need more than 1 value to unpack". The other style gives
    // "not enough values to unpack (expected 2, got 1)".
    if (messages == PairMessages::need_more)
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                     got == 1 ? "" : "s");
    else
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                     (int)got);
    return -1;
}

int raise_too_many() {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
}
}  // namespace

namespace {
// An exact tuple or list is checked by length without iterating. Any other iterable must yield
// exactly two items, and a third one is an error.
int unpack_pair_unnamed(PyObject *obj, Ref &a, Ref &b, PairMessages messages) {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
        if (size > 2) return raise_too_many();
        if (size < 2) return raise_too_few(size, messages);
        a = Ref::borrow(PySequence_Fast_GET_ITEM(obj, 0));
        b = Ref::borrow(PySequence_Fast_GET_ITEM(obj, 1));
        return 0;
    }
    Ref it(PyObject_GetIter(obj));
    if (!it) {
        // In the not_enough style, the TypeError from a non-iterable is replaced by the message
        // Python's own unpacking gives.
        if (messages == PairMessages::not_enough && PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj)->tp_name);
        }
        return -1;
    }
    Ref *slots[2] = {&a, &b};
    for (Py_ssize_t k = 0; k < 2; ++k) {
        slots[k]->reset(PyIter_Next(it.get()));
        // A null item without an error means the iterator ended after k items. For example, an
        // empty iterable gives "expected 2, got 0".
        if (!*slots[k]) return PyErr_Occurred() ? -1 : raise_too_few(k, messages);
    }
    Ref extra(PyIter_Next(it.get()));
    if (extra) return raise_too_many();
    // An error raised while looking for a third item is passed through.
    return PyErr_Occurred() ? -1 : 0;
}
}  // namespace

int unpack_pair(PyObject *obj, Ref &a, Ref &b, PairMessages messages, const char *arg,
                const char *what) {
    // Without arg the bare unpacking error stands. With arg it is extended, for example "p is [1,
    // 2, 3], expected a pair".
    if (unpack_pair_unnamed(obj, a, b, messages) == 0) return 0;
    if (!arg) return -1;
    char tail[128];
    // snprintf cuts a long what down to fit the 128-byte tail.
    std::snprintf(tail, sizeof tail, ", expected %s", what);
    return name_arg(arg, obj, tail);
}

// ---------------------------------------------------------------- conversions

namespace {
// o itself when it is an int, else its __int__ result held in tmp (o is then
// redirected to it); TypeError without an integer conversion.
int as_int(PyObject *&o, Ref &tmp) {
    // Any int, bool and int subclasses included, passes unchanged. Anything else is converted
    // through its nb_int slot, and tmp keeps the result alive while o points at it.
    if (PyLong_Check(o)) return 0;
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    tmp.reset(nb->nb_int(o));
    if (!tmp) return -1;
    if (!PyLong_Check(tmp.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(tmp.get())->tp_name);
        return -1;
    }
    o = tmp.get();
    return 0;
}
}  // namespace

// Builds an OverflowError that names the argument and the accepted range. For example, to_i32
// given 2**40 for n gives "value too large to convert to int: n is 1099511627776, expected an
// integer from -2147483648 to 2147483647".
int raise_int_range(PyObject *value, const char *arg, IntRange range) {
    const char *what = "int too big to convert", *lo = "-9223372036854775808",
               *hi = "9223372036854775807", *kind = "an integer";
    if (range == IntRange::i32) {
        what = "value too large to convert to int";
        lo = "-2147483648";
        hi = "2147483647";
    } else if (range == IntRange::u64) {
        lo = "0";
        hi = "18446744073709551615";
        kind = "an address";
    }
    // The value itself, unless it is too long to be of use in a message.
    Ref bits(PyObject_CallMethod(value, "bit_length", nullptr));
    const long nbits = bits ? PyLong_AsLong(bits.get()) : -1;
    // A failure of bit_length leaves its own error set.
    if (nbits < 0) return -1;
    if (range == IntRange::u64) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        // overflow below zero means the value is below the long long range, so it is negative too.
        if (overflow < 0 || v < 0) what = "can't convert negative value to size_t";
    }
    // Values over 128 bits are given by size instead of digits, as describe does.
    if (nbits > 128) {
        PyErr_Format(PyExc_OverflowError,
                     "%s: %s is an integer of %ld bits, expected %s from %s to %s", what, arg,
                     nbits, kind, lo, hi);
        return -1;
    }
    Ref digits(PyLong_Type.tp_repr(value));  // as an int, also for an int subclass
    if (digits)
        PyErr_Format(PyExc_OverflowError, "%s: %s is %U, expected %s from %s to %s", what, arg,
                     digits.get(), kind, lo, hi);
    return -1;
}

int to_i64(PyObject *o, i64 *out, const char *arg) {
    Ref tmp;
    PyObject *const given = o;
    // A value with no integer conversion keeps its TypeError, extended with the argument's
    // description when arg is given.
    if (as_int(o, tmp) < 0) return arg ? name_arg(arg, given) : -1;
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) {
        // Without arg, or for an error other than overflow, the error from PyLong_AsLongLong
        // stands as it is.
        if (!arg || !PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
        PyErr_Clear();
        return raise_int_range(o, arg, IntRange::i64);
    }
    *out = v;
    return 0;
}

int to_i32(PyObject *o, int *out, const char *arg) {
    Ref tmp;
    PyObject *const given = o;
    if (as_int(o, tmp) < 0) return arg ? name_arg(arg, given) : -1;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    // The overflow flag covers values outside long long; the bounds cover the rest of the values
    // outside int32.
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        if (arg) return raise_int_range(o, arg, IntRange::i32);
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = (int)v;
    return 0;
}

int to_u64(PyObject *o, u64 *out, const char *arg) {
    Ref tmp;
    PyObject *const given = o;
    if (as_int(o, tmp) < 0) return arg ? name_arg(arg, given) : -1;
    int overflow = 0;
    const long long s = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (s == -1 && PyErr_Occurred()) return -1;
    // Negative values are caught here, before the unsigned conversion, so they get the size_t
    // wording.
    if (overflow < 0 || (overflow == 0 && s < 0)) {
        if (arg) return raise_int_range(o, arg, IntRange::u64);
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        return -1;
    }
    // Reached only for values that are not negative; values from 2**63 to 2**64 - 1 convert here.
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        if (!arg || !PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
        PyErr_Clear();
        return raise_int_range(o, arg, IntRange::u64);
    }
    *out = v;
    return 0;
}

// An int too large for a double is described by its bit count, for example "x is an integer of
// 1100 bits".
int raise_float_range(PyObject *value, const char *arg) {
    Ref bits(PyObject_CallMethod(value, "bit_length", nullptr));
    const long nbits = bits ? PyLong_AsLong(bits.get()) : -1;
    if (nbits < 0) return -1;
    PyErr_Format(
        PyExc_OverflowError,
        "int too large to convert to float: %s is an integer of %ld bits, expected a float", arg,
        nbits);
    return -1;
}

int to_f64(PyObject *o, f64 *out, const char *arg) {
    // An exact float is read directly; every other object goes through PyFloat_AsDouble and its
    // conversion rules.
    const double v = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    // -1.0 is a valid result, so only -1.0 together with a set error means failure.
    if (v == -1.0 && PyErr_Occurred()) {
        if (!arg) return -1;
        // An int too large for a double; other objects keep their own error,
        // which goes on to name the argument.
        if (!PyLong_Check(o) || !PyErr_ExceptionMatches(PyExc_OverflowError))
            return name_arg(arg, o);
        PyErr_Clear();
        return raise_float_range(o, arg);
    }
    *out = v;
    return 0;
}

// True, False and None are decided without calling into Python; any other object uses its truth
// value, and a failure names the argument.
int to_flag(PyObject *o, int *out, const char *arg) {
    if (o == Py_True) {
        *out = 1;
        return 0;
    }
    if (o == Py_False || o == Py_None) {
        *out = 0;
        return 0;
    }
    const int t = PyObject_IsTrue(o);
    if (t < 0) return arg ? name_arg(arg, o) : -1;
    *out = t;
    return 0;
}

// ---------------------------------------------------------------- module globals and np

PyObject *interned(const char *text) {
    // Names used on every call are made (and hashed) once per process; the
    // table holds string literals, found by address before by text.
    static struct {
        // Each entry pairs the text pointer as passed with its interned string. Entries are never
        // removed, so each string lives for the process.
        const char *text;
        PyObject *str;
    } table[64];
    static int used = 0;
    // Literal pointers are compared first, which is cheap. The text comparison then catches the
    // same name passed from another address.
    for (int i = 0; i < used; ++i)
        if (table[i].text == text) return table[i].str;
    for (int i = 0; i < used; ++i)
        if (std::strcmp(table[i].text, text) == 0) return table[i].str;
    // The table holds 64 names; a further new name fails with SystemError.
    if (used == 64) {
        PyErr_SetString(PyExc_SystemError, "interned name table is full");
        return nullptr;
    }
    PyObject *str = PyUnicode_InternFromString(text);
    if (str) table[used++] = {text, str};
    return str;
}

// Looks up the name in the module's dict and then in the builtins, as a Python global lookup does.
// It returns a new reference, or NameError if the name is in neither.
PyObject *module_global(const char *name) {
    PyObject *key = interned(name);
    if (!key) return nullptr;
    PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(g_module), key);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return nullptr;
    }
    return Py_NewRef(v);
}

// The arguments are passed by position and borrowed for the call; no keywords are passed.
PyObject *call_global(const char *name, std::initializer_list<PyObject *> args) {
    Ref fn(module_global(name));
    if (!fn) return nullptr;
    return PyObject_Vectorcall(fn.get(), const_cast<PyObject **>(args.begin()), args.size(),
                               nullptr);
}

PyObject *np_call(const char *fn, std::initializer_list<PyObject *> args, const char *dtype,
                  bool copy) {
    // Up to two positionals, then the dtype value and, when copy is asked for, True for copy. For
    // example, np_call("zeros", {shape}, "float64") calls np.zeros(shape, dtype=np.float64).
    PyObject *argv[4];  // the positionals, then the keyword values
    if (args.size() > 2) {
        PyErr_SetString(PyExc_SystemError, "np_call takes at most two positional arguments");
        return nullptr;
    }
    Ref np(module_global("np"));
    if (!np) return nullptr;
    // The dtype is an attribute of np looked up by name, for example np.float64.
    PyObject *fn_name = interned(fn), *dtype_name = fn_name ? interned(dtype) : nullptr;
    if (!dtype_name) return nullptr;
    Ref func(PyObject_GetAttr(np.get(), fn_name));
    if (!func) return nullptr;
    Ref dt(PyObject_GetAttr(np.get(), dtype_name));
    if (!dt) return nullptr;
    static PyObject *kwnames[2] = {};  // ("dtype",) and ("dtype", "copy"), made once
    // Two keyword-name tuples are kept for the process. Without copy only "dtype" is named, and
    // the True in argv is ignored.
    PyObject *&kw = kwnames[copy ? 1 : 0];
    if (!kw) {
        PyObject *dtype_key = interned("dtype"), *copy_key = dtype_key ? interned("copy") : nullptr;
        if (!copy_key) return nullptr;
        kw = copy ? PyTuple_Pack(2, dtype_key, copy_key) : PyTuple_Pack(1, dtype_key);
        if (!kw) return nullptr;
    }
    size_t n = 0;
    for (PyObject *a : args) argv[n++] = a;
    argv[n] = dt.get();
    argv[n + 1] = Py_True;
    // nargs counts only the positionals; the keyword values follow them in argv, in the order of
    // kw.
    return PyObject_Vectorcall(func.get(), argv, n, kw);
}

PyObject *np_alloc(const char *fn, std::span<const i64> shape, const char *dtype) {
    Ref tup(PyTuple_New((Py_ssize_t)shape.size()));
    if (!tup) return nullptr;
    Py_ssize_t i = 0;
    for (i64 s : shape) {
        PyObject *v = PyLong_FromLongLong(s);
        // If an item cannot be made, releasing tup also releases the items already set.
        if (!v) return nullptr;
        PyTuple_SET_ITEM(tup.get(), i++, v);
    }
    PyObject *arg = tup.get();
    // A one-dimensional shape is passed as a plain int. For example, {5} calls np.empty(5, ...)
    // while {3, 4} passes (3, 4).
    if (shape.size() == 1) arg = PyTuple_GET_ITEM(tup.get(), 0);
    Ref arr(np_call(fn, {arg}, dtype));
    if (!arr) return nullptr;
    // The kernels write through these arrays by the requested shape: whatever
    // the global np hands back must be exactly that, writable and contiguous.
    View v;
    // The buffer request demands writable, C-contiguous data of the dtype's format, and the shape
    // must match exactly, so kernels can write by the requested shape.
    if (v.take_np(arr.get(), fn, dtype, NpLayout::ask) < 0 || v.require_np_shape(fn, shape) < 0)
        return nullptr;
    return arr.release();
}

// ---------------------------------------------------------------- views

namespace {
// Whether a buffer format string is the native 8-byte float or integer that
// `dtype` ("float64" or "int64") names.
bool format_is(const Py_buffer &b, const char *dtype) {
    // A null format means unsigned bytes ("B") under the buffer protocol. One leading byte-order
    // mark that matches x86-64 is skipped. Then exactly one code must remain with itemsize 8: 'd'
    // for a float, 'q' or 'l' for an integer. "<d" passes as float64, "i" never passes.
    const char *f = b.format ? b.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;  // native order on x86-64
    if (b.itemsize != 8 || f[0] == '\0' || f[1] != '\0') return false;
    return dtype[0] == 'f' ? f[0] == 'd' : (f[0] == 'q' || f[0] == 'l');
}

int raise_dtype(const char *fn, const Py_buffer &b, const char *dtype) {
    PyErr_Format(PyExc_TypeError, "np.%s returned a buffer of format '%s' (itemsize %zd), not %s",
                 fn, b.format ? b.format : "B", b.itemsize, dtype);
    return -1;
}
}  // namespace

// Any buffer held before is released first, so a View can be reused. held_ is set only once the
// buffer has been obtained.
int View::hold(PyObject *arr, int flags) {
    release();
    arr_ = Ref::borrow(arr);
    if (PyObject_GetBuffer(arr, &buf_, flags) < 0) {
        arr_.reset();
        return -1;
    }
    held_ = true;
    return 0;
}

bool View::has_format(const char *dtype) const { return format_is(buf_, dtype); }

namespace {
// The detail of a rank error: "A has shape (4,)" for an array given as it is,
// "P0 is None, which converts to an array of shape (1,)" for anything else.
int name_rank_error(const char *arg, PyObject *given, PyObject *converted) {
    // The error is taken out first, so the shape lookups run with no error set. Any error from a
    // missing shape is cleared before the detail is built.
    PendingError pending;
    Ref shape(PyObject_GetAttrString(converted, "shape"));
    Ref given_shape(given == converted ? nullptr : PyObject_GetAttrString(given, "shape"));
    PyErr_Clear();
    Ref detail;
    // When the given object already had the converted shape, its shape alone is named; otherwise
    // the object is described, with the shape it converted to.
    if (shape &&
        (given == converted ||
         (given_shape && PyObject_RichCompareBool(given_shape.get(), shape.get(), Py_EQ) == 1))) {
        detail.reset(PyUnicode_FromFormat("%s has shape %R", arg, shape.get()));
    } else if (shape) {
        Ref what(describe(given));
        if (what)
            detail.reset(PyUnicode_FromFormat("%s is %U, which converts to an array of shape %R",
                                              arg, what.get(), shape.get()));
    }
    return pending.raise(detail.get());
}
}  // namespace

// Converts obj with np.ascontiguousarray to the dtype, then holds its buffer as C-contiguous and,
// if asked, writable. It then checks the rank and the format; every failure names arg.
int View::coerce(PyObject *obj, int ndim, bool writable, const char *arg, const char *dtype) {
    Ref arr(np_call("ascontiguousarray", {obj}, dtype));
    if (!arr) return name_arg(arg, obj);
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    // The converted array is named only when conversion produced a new object.
    if (hold(arr.get(), flags) < 0) return name_arg(arg, arr.get() == obj ? obj : arr.get());
    if (buf_.ndim != ndim) {
        // require_ndim raises the ValueError and releases the buffer; name_rank_error then adds
        // the shape detail.
        require_ndim(ndim);
        return name_rank_error(arg, obj, arr.get());
    }
    if (!format_is(buf_, dtype)) {
        raise_dtype("ascontiguousarray", buf_, dtype);
        release();
        return -1;
    }
    return 0;
}

// No conversion is done here: obj must already export a buffer of the right rank and format.
int View::take_arg(PyObject *obj, int ndim, bool writable, const char *arg, const char *dtype) {
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (hold(obj, flags) < 0) {
        if (PyObject_CheckBuffer(obj)) return name_arg(arg, obj);
        // Without a buffer at all, say what the argument must be.
        char tail[160];
        // For example, ", expected a writable one-dimensional C-contiguous float64 array".
        std::snprintf(tail, sizeof tail, ", expected a %s%sC-contiguous %s array",
                      writable ? "writable " : "", ndim == 1 ? "one-dimensional " : "", dtype);
        return name_arg(arg, obj, tail);
    }
    if (buf_.ndim != ndim) {
        require_ndim(ndim);
        return name_rank_error(arg, obj, obj);
    }
    if (!format_is(buf_, dtype)) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got format '%s'",
                     dtype[0] == 'f' ? "double" : "long", format());
        release();
        return name_arg(arg, obj);
    }
    return 0;
}

// Like take_arg but with no argument name added to errors.
int View::attach(PyObject *arr, int ndim, bool writable) {
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    return hold(arr, flags) < 0 ? -1 : require_ndim(ndim);
}

int View::take_np(PyObject *arr, const char *fn, const char *dtype, NpLayout layout) {
    // ask puts the layout demands into the buffer request itself. type_error and the other layouts
    // accept read-only or strided buffers and check them afterwards.
    int flags = PyBUF_FULL_RO;
    if (layout == NpLayout::ask) {
        flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE;
    } else if (layout == NpLayout::type_error) {
        if (!PyObject_CheckBuffer(arr)) {
            PyErr_Format(PyExc_TypeError, "np.%s returned a %.200s object, not %s %s array", fn,
                         Py_TYPE(arr)->tp_name, dtype[0] == 'i' ? "an" : "a", dtype);
            return -1;
        }
        flags = PyBUF_RECORDS_RO;
    }
    if (hold(arr, flags) < 0) return -1;
    // Under ask, a successful request already rules out read-only and strided buffers, so only the
    // format is left to check.
    const bool readonly = buf_.readonly, strided = !PyBuffer_IsContiguous(&buf_, 'C');
    if (!format_is(buf_, dtype))
        raise_dtype(fn, buf_, dtype);
    else if (layout == NpLayout::type_error && (readonly || strided))
        PyErr_Format(PyExc_TypeError, "np.%s returned a %s buffer, not a writable C-contiguous one",
                     fn, readonly ? "read-only" : "non-contiguous");
    else if (layout == NpLayout::value_error && readonly)
        PyErr_Format(PyExc_ValueError, "np.%s returned a read-only array", fn);
    else if (layout == NpLayout::value_error && strided)
        PyErr_Format(PyExc_ValueError, "np.%s returned an array that is not C-contiguous", fn);
    else
        return 0;
    // Every failure releases the buffer, so the View holds nothing after an error.
    release();
    return -1;
}

int View::require_ndim(int ndim) {
    if (buf_.ndim == ndim) return 0;
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                 ndim, buf_.ndim);
    // Released on a mismatch, so callers that only propagate the error leave nothing held.
    release();
    return -1;
}

int View::require_np_shape(const char *fn, std::span<const i64> shape) const {
    bool same = buf_.ndim == (int)shape.size();
    // Both the rank and every dimension must match; for example, shape (3, 4) passes against {3,
    // 4} but fails against {4, 3}.
    for (size_t d = 0; same && d < shape.size(); ++d) same = buf_.shape[d] == shape[d];
    if (same) return 0;
    PyErr_Format(PyExc_ValueError,
                 "np.%s returned an array of %d dimensions and %zd values, not the shape requested",
                 fn, buf_.ndim, size());
    return -1;
}

namespace {
// "(3, 3)", "(3,)"
void format_shape(char *buf, size_t cap, const i64 *dims, size_t nd) {
    // snprintf returns the untruncated length, so used can pass cap. The checks on used stop
    // further writes once the buffer is full. A single dimension gets a trailing comma.
    size_t used = (size_t)std::snprintf(buf, cap, "(");
    for (size_t d = 0; d < nd && used < cap; ++d)
        used += (size_t)std::snprintf(buf + used, cap - used, d ? ", %lld" : "%lld",
                                      (long long)dims[d]);
    if (used < cap) std::snprintf(buf + used, cap - used, nd == 1 ? ",)" : ")");
}
}  // namespace

void format_shape(const View &v, char *buf, size_t cap) {
    i64 dims[8];
    // At most eight dimensions are shown.
    const int nd = v.ndim() < 8 ? v.ndim() : 8;
    for (int d = 0; d < nd; ++d) dims[d] = v.shape(d);
    format_shape(buf, cap, dims, (size_t)nd);
}

// Compares only the first want.size() dimensions, three at most. With more_rows the first
// dimension may also be larger. For example, want {4, 3} accepts (6, 3), while (2, 3) gives "X has
// shape (2, 3), expected (4, 3) or more rows".
int require_shape(const View &v, std::initializer_list<i64> want, const char *arg, bool more_rows,
                  const char *lead) {
    i64 have[3], need[3];
    size_t nd = 0;
    bool same = true;
    for (i64 w : want) {
        have[nd] = v.shape((int)nd);
        need[nd] = w;
        same = same && (have[nd] == w || (nd == 0 && more_rows && have[nd] > w));
        ++nd;
    }
    if (same) return 0;
    char got_s[96], want_s[96];
    format_shape(got_s, sizeof got_s, have, nd);
    format_shape(want_s, sizeof want_s, need, nd);
    PyErr_Format(PyExc_ValueError, "%s%s%s has shape %s, expected %s%s", lead ? lead : "",
                 lead ? " " : "", arg, got_s, want_s, more_rows ? " or more rows" : "");
    return -1;
}

// ---------------------------------------------------------------- module definition

PyObject *module_init(const ModuleInfo *info) {
    // Fills the static definition for multi-phase initialisation. The import system then calls
    // module_create and module_exec through g_slots.
    g_info = info;
    g_def.m_name = info->name;
    g_def.m_doc = info->doc;
    // A size of zero means no per-module state; all state lives in this file's globals.
    g_def.m_size = 0;
    g_def.m_slots = g_slots;
    return PyModuleDef_Init(&g_def);
}

}  // namespace vexal::py
