// The _arenas extension module: the StepArenas and ArenaAllocation classes
// with their pickled form, and the functions that turn a buffer plan into the
// lanes of one Monte Carlo run. The deliverable also exports the native
// kernels of every subsystem but the optimisers.
#include <cstdio>

#include "_python/vexal_py.hpp"

namespace vexal::py {

namespace {

// Module docstring, handed to module_init through kModule.doc below.
const char kModuleDoc[] =
    "The Python planner resolves lane sizes and output layouts. This module turns that plan "
    "and a run's n_rep into the arrays the native runner executes over. Step-context lowering "
    "supplies static data separately.";

// ---------------------------------------------------------------- helpers

void store(PyObject **slot, PyObject *v) { Py_XSETREF(*slot, Py_NewRef(v ? v : Py_None)); }

// The instance's __dict__, or None when it has none (new reference).
PyObject *instance_dict_or_none(PyObject *self) {
    // Only an AttributeError means the instance has no dict. It becomes None, so reduce_value can
    // tell "no dict" apart from a real failure, which comes back as nullptr with the error still
    // set.
    PyObject *d = PyObject_GetAttrString(self, "__dict__");
    if (d) return d;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
}

// Applies the item after the attributes of a state tuple to the instance dict.
int apply_dict_item(PyObject *self, PyObject *state, Py_ssize_t n_attrs) {
    // Nothing past the attributes, or a false item such as None or an empty dict, leaves the
    // instance dict untouched. A failing truth test returns its -1.
    if (PyTuple_GET_SIZE(state) <= n_attrs) return 0;
    PyObject *item = PyTuple_GET_ITEM(state, n_attrs);
    const int truth = PyObject_IsTrue(item);
    if (truth <= 0) return truth;
    Ref d(PyObject_GetAttrString(self, "__dict__"));
    if (!d) return -1;
    // Exact dicts are merged directly. Any other dict or mapping goes through the dict's own
    // update method, so its behaviour is kept.
    if (PyDict_CheckExact(d.get()) && PyDict_CheckExact(item)) return PyDict_Update(d.get(), item);
    Ref r(PyObject_CallMethod(d.get(), "update", "(O)", item));
    return r ? 0 : -1;
}

// A state shorter than the class's attributes is refused before anything is
// assigned (reading past its end would read outside the tuple): a ValueError
// that is also the IndexError it once was.
int check_state_length(PyObject *state, Py_ssize_t n_attrs, const char *cls) {
    // Run before any store, so a short tuple leaves every attribute as it was. Example: a 7-item
    // tuple for StepArenas (8 attributes) raises and assigns nothing.
    const Py_ssize_t n = PyTuple_GET_SIZE(state);
    if (n >= n_attrs) return 0;
    return raise_compat(Compat::index_error,
                        "%s state tuple has %zd items, fewer than its %zd attributes", cls, n,
                        n_attrs);
}

// Per-class pickling constants.
struct PickleInfo {
    // Class name, used in the checksum error through unpickle.
    const char *cls;
    // Name of the module function that rebuilds the class; it matches the name registered by
    // kUnpickleStepDef or kUnpickleAllocDef.
    const char *reconstructor;
    // Only the first value is written into reduce values; unpickle accepts any of the three.
    long long checksums[3]; /* written (SHA-256), then SHA-1, MD5 */
    // The state's attribute names in state-tuple order, quoted in the checksum error.
    const char *names;
};

// The names here follow the order of kStepAlpha, which is the order of the state tuple.
const PickleInfo kStepPickle = {
    "StepArenas",
    "__pyx_unpickle_StepArenas",
    {0x18dcee5, 0xf086a88, 0x81c6482},
    "float_in_work, float_live_out, float_retained, int_in_work, int_live_out, int_retained, "
    "retained_reps, retained_row_by_rep"};
// The names follow the tuple built by alloc_reduce and read by alloc_setstate: items 0 to 5 in
// this order.
const PickleInfo kAllocPickle = {
    "ArenaAllocation",
    "__pyx_unpickle_ArenaAllocation",
    {0x196e636, 0x98c7098, 0x3fbd9a2},
    "failure_status_by_rep, failure_step_by_rep, n_rep, n_workers, plan, steps"};

// The reduce value from the alphabetical state tuple; `any_set` tells whether
// an object attribute is not None.
PyObject *reduce_value(PyObject *self, Ref state, bool any_set, const PickleInfo &info) {
    // Appends a non-empty instance __dict__ to the state tuple. This forces the setstate form,
    // (recon, (type, checksum, None), state), where unpickle gets None and pickle then calls
    // __setstate__. With every object attribute None and no dict, the state travels inside the
    // reconstructor's arguments instead, as (recon, (type, checksum, state)).
    Ref d(instance_dict_or_none(self));
    if (!d) return nullptr;
    bool use_setstate = any_set;
    if (d.get() != Py_None) {
        const int truth = PyObject_IsTrue(d.get());
        if (truth < 0) return nullptr;
        if (truth) {
            Ref one(PyTuple_Pack(1, d.get()));
            if (!one) return nullptr;
            Ref grown(PySequence_Concat(state.get(), one.get()));
            if (!grown) return nullptr;
            // The concatenated tuple replaces the caller's state, which Ref then releases.
            state = std::move(grown);
            use_setstate = true;
        }
    }
    // The reconstructor is looked up by name at reduce time, so it is the module-level function of
    // that name.
    Ref recon(module_global(info.reconstructor));
    if (!recon) return nullptr;
    Ref checksum(PyLong_FromLongLong(info.checksums[0]));
    if (!checksum) return nullptr;
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
    if (use_setstate) {
        Ref args(PyTuple_Pack(3, type, checksum.get(), Py_None));
        if (!args) return nullptr;
        return PyTuple_Pack(3, recon.get(), args.get(), state.get());
    }
    Ref args(PyTuple_Pack(3, type, checksum.get(), state.get()));
    if (!args) return nullptr;
    return PyTuple_Pack(2, recon.get(), args.get());
}

// The one parameter name of __setstate__, shared by both classes.
const char *const kStateParams[] = {"__pyx_state"};

// The argument of __setstate__: exactly a tuple.
int check_state_type(PyObject *state) {
    // The false flag keeps None out. A wrong type gets its error completed with the parameter name
    // and the expected type.
    if (check_type(state, &PyTuple_Type, false) == 0) return 0;
    return name_arg("__pyx_state", state, ", expected a tuple");
}

// plan or steps: exactly a dict, or None.
int check_dict_attr(PyObject *v, const char *name) {
    // The true flag lets None through, so an unset plan or steps round-trips through pickling.
    if (check_type(v, &PyDict_Type, true) == 0) return 0;
    return name_arg(name, v, ", expected a dict or None");
}
// __reduce__ takes no arguments; bind is passed no output slot.
constexpr Params kReduceParams = params("__reduce__");
// __setstate__ takes exactly a tuple (None refused), checked by its callers.
constexpr Params kSetstateParams = params("__setstate__", kStateParams);

// ---------------------------------------------------------------- StepArenas

// Attributes in declaration order; kStepAlpha maps state items to them.
enum StepAttr {
    FLOAT_IN_WORK,
    INT_IN_WORK,
    FLOAT_LIVE_OUT,
    INT_LIVE_OUT,
    FLOAT_RETAINED,
    INT_RETAINED,
    RETAINED_REPS,
    RETAINED_ROW_BY_REP,
    // Number of attributes: the size of attr and the length of the state tuple.
    N_STEP_ATTRS
};
// State item i goes to slot kStepAlpha[i]. Example: item 1 is float_live_out, slot FLOAT_LIVE_OUT
// (2); item 3 is int_in_work, slot INT_IN_WORK (1).
const int kStepAlpha[N_STEP_ATTRS] = {FLOAT_IN_WORK, FLOAT_LIVE_OUT,     FLOAT_RETAINED,
                                      INT_IN_WORK,   INT_LIVE_OUT,       INT_RETAINED,
                                      RETAINED_REPS, RETAINED_ROW_BY_REP};

struct StepArenasObject {
    // Owned references. From step_new until dealloc none is null, because every write goes through
    // store, which turns null into None.
    PyObject_HEAD PyObject *attr[N_STEP_ATTRS];
};

// Every slot besides the header is filled in by ready_types before PyType_Ready.
PyTypeObject StepArenasType = {PyVarObject_HEAD_INIT(nullptr, 0)};

StepArenasObject *as_step(PyObject *o) { return reinterpret_cast<StepArenasObject *>(o); }

// Every slot starts as None, so getters, traverse and reduce can read them without null checks.
PyObject *step_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    for (PyObject *&a : as_step(o)->attr) a = Py_NewRef(Py_None);
    return o;
}

// Reports each owned reference to the cycle collector, which is needed because HAVE_GC is set.
int step_traverse(PyObject *o, visitproc visit, void *arg) {
    for (PyObject *a : as_step(o)->attr) Py_VISIT(a);
    return 0;
}

// Sets None rather than null, so an instance still reachable after a collector clear reads as all
// None.
int step_clear(PyObject *o) {
    for (PyObject *&a : as_step(o)->attr) store(&a, Py_None);
    return 0;
}

// Releasing an attribute can free another instance in turn; the trashcan
// defers deallocations past a fixed depth, so a long chain of instances is
// freed iteratively instead of overflowing the C stack.
void step_dealloc(PyObject *o) {
    // Untracked first, so the collector never traverses a half-freed object.
    PyObject_GC_UnTrack(o);
    Py_TRASHCAN_BEGIN(o, step_dealloc)
        for (PyObject *&a : as_step(o)->attr) Py_CLEAR(a);
        Py_TYPE(o)->tp_free(o);
    Py_TRASHCAN_END
}

PyObject *step_get(PyObject *o, void *closure) {
    // The closure carries the StepAttr index, set by VEXAL_STEP_ATTR.
    return Py_NewRef(as_step(o)->attr[reinterpret_cast<intptr_t>(closure)]);
}

int step_set(PyObject *o, PyObject *v, void *closure) {
    // Deleting the attribute (v null) stores None, so deletion resets the attribute instead of
    // failing.
    store(&as_step(o)->attr[reinterpret_cast<intptr_t>(closure)], v);
    return 0;
}

// Every attribute is assigned from the alphabetical tuple before any extra dict item is merged.
// The caller has already checked that state is a tuple.
int step_setstate(PyObject *self, PyObject *state) {
    if (check_state_length(state, N_STEP_ATTRS, "StepArenas") < 0) return -1;
    for (int i = 0; i < N_STEP_ATTRS; ++i)
        store(&as_step(self)->attr[kStepAlpha[i]], PyTuple_GET_ITEM(state, i));
    return apply_dict_item(self, state, N_STEP_ATTRS);
}

PyObject *step_reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    if (bind(kReduceParams, args, nargs, kw, nullptr) < 0) return nullptr;
    // Built in alphabetical order through kStepAlpha, the inverse of what step_setstate reads.
    Ref state(PyTuple_New(N_STEP_ATTRS));
    if (!state) return nullptr;
    bool any_set = false;
    for (int i = 0; i < N_STEP_ATTRS; ++i) {
        PyObject *v = as_step(self)->attr[kStepAlpha[i]];
        // Decides between the two reduce forms in reduce_value.
        any_set = any_set || v != Py_None;
        // SET_ITEM steals the new reference taken here.
        PyTuple_SET_ITEM(state.get(), i, Py_NewRef(v));
    }
    return reduce_value(self, std::move(state), any_set, kStepPickle);
}

PyObject *step_setstate_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kw) {
    // A borrowed reference into the call's arguments, filled in by bind.
    PyObject *state;
    if (bind(kSetstateParams, args, nargs, kw, &state) < 0) return nullptr;
    // The type check comes first, because step_setstate reads the tuple with unchecked macros.
    if (check_state_type(state) < 0 || step_setstate(self, state) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The index is stored in the closure pointer and read back as intptr_t by step_get and step_set.
#define VEXAL_STEP_ATTR(name, idx) \
    {name, step_get, step_set, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(idx))}
// Python attribute names in declaration order; the sentinel row ends the table.
PyGetSetDef step_getset[] = {
    VEXAL_STEP_ATTR("float_in_work", FLOAT_IN_WORK),
    VEXAL_STEP_ATTR("int_in_work", INT_IN_WORK),
    VEXAL_STEP_ATTR("float_live_out", FLOAT_LIVE_OUT),
    VEXAL_STEP_ATTR("int_live_out", INT_LIVE_OUT),
    VEXAL_STEP_ATTR("float_retained", FLOAT_RETAINED),
    VEXAL_STEP_ATTR("int_retained", INT_RETAINED),
    VEXAL_STEP_ATTR("retained_reps", RETAINED_REPS),
    VEXAL_STEP_ATTR("retained_row_by_rep", RETAINED_ROW_BY_REP),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef VEXAL_STEP_ATTR

// The fastcall-with-keywords signature differs from PyCFunction. The cast goes through void(*)()
// to a generic function pointer, and the flags tell the interpreter the real calling convention.
PyMethodDef step_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_reduce)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_setstate_method)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- ArenaAllocation

struct ArenaAllocationObject {
    // Plain integers, not objects, so traverse, clear and dealloc skip them and any_set ignores
    // them.
    PyObject_HEAD i64 n_rep;
    i64 n_workers;
    // Owned references, never null while the object is alive, as with StepArenasObject::attr.
    PyObject *plan;
    PyObject *steps;
    PyObject *failure_step_by_rep;
    PyObject *failure_status_by_rep;
};

PyTypeObject ArenaAllocationType = {PyVarObject_HEAD_INIT(nullptr, 0)};

ArenaAllocationObject *as_alloc(PyObject *o) {
    return reinterpret_cast<ArenaAllocationObject *>(o);
}

// Integers start at 0 and object fields at None, matching what alloc_clear restores.
PyObject *alloc_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    ArenaAllocationObject *a = as_alloc(o);
    a->n_rep = 0;
    a->n_workers = 0;
    a->plan = Py_NewRef(Py_None);
    a->steps = Py_NewRef(Py_None);
    a->failure_step_by_rep = Py_NewRef(Py_None);
    a->failure_status_by_rep = Py_NewRef(Py_None);
    return o;
}

// Only the four object fields can take part in reference cycles.
int alloc_traverse(PyObject *o, visitproc visit, void *arg) {
    ArenaAllocationObject *a = as_alloc(o);
    Py_VISIT(a->plan);
    Py_VISIT(a->steps);
    Py_VISIT(a->failure_step_by_rep);
    Py_VISIT(a->failure_status_by_rep);
    return 0;
}

// None rather than null, as in step_clear.
int alloc_clear(PyObject *o) {
    ArenaAllocationObject *a = as_alloc(o);
    store(&a->plan, Py_None);
    store(&a->steps, Py_None);
    store(&a->failure_step_by_rep, Py_None);
    store(&a->failure_status_by_rep, Py_None);
    return 0;
}

// Iterative through the trashcan, as step_dealloc.
void alloc_dealloc(PyObject *o) {
    // Untracked before the fields are released, as in step_dealloc.
    PyObject_GC_UnTrack(o);
    Py_TRASHCAN_BEGIN(o, alloc_dealloc)
        ArenaAllocationObject *a = as_alloc(o);
        Py_CLEAR(a->plan);
        Py_CLEAR(a->steps);
        Py_CLEAR(a->failure_step_by_rep);
        Py_CLEAR(a->failure_status_by_rep);
        Py_TYPE(o)->tp_free(o);
    Py_TRASHCAN_END
}

// Closures of alloc_getset. N_REP and N_WORKERS are handled before alloc_slot is reached.
enum AllocAttr { N_REP, N_WORKERS, PLAN, STEPS, FAILURE_STEP, FAILURE_STATUS };

// Callers never pass N_REP or N_WORKERS. Every value not matched maps to failure_status_by_rep.
PyObject **alloc_slot(PyObject *o, intptr_t which) {
    ArenaAllocationObject *a = as_alloc(o);
    switch (which) {
        case PLAN: return &a->plan;
        case STEPS: return &a->steps;
        case FAILURE_STEP: return &a->failure_step_by_rep;
        default: return &a->failure_status_by_rep;
    }
}

PyObject *alloc_get(PyObject *o, void *closure) {
    const intptr_t which = reinterpret_cast<intptr_t>(closure);
    // A new Python int is made on each read from the stored 64-bit value.
    if (which == N_REP) return PyLong_FromLongLong(as_alloc(o)->n_rep);
    if (which == N_WORKERS) return PyLong_FromLongLong(as_alloc(o)->n_workers);
    return Py_NewRef(*alloc_slot(o, which));
}

// The integer attributes cannot be deleted and must convert to 64 bits. plan and steps must be
// dicts or None. The failure arrays accept any object. Deleting an object attribute resets it to
// None.
int alloc_set(PyObject *o, PyObject *v, void *closure) {
    const intptr_t which = reinterpret_cast<intptr_t>(closure);
    if (which == N_REP || which == N_WORKERS) {
        if (!v) {
            PyErr_SetString(PyExc_NotImplementedError, "__del__");
            return -1;
        }
        i64 x;
        if (to_i64(v, &x, which == N_REP ? "n_rep" : "n_workers") < 0) return -1;
        (which == N_REP ? as_alloc(o)->n_rep : as_alloc(o)->n_workers) = x;
        return 0;
    }
    // Deletion (v null) skips the type check and falls through to store, which writes None.
    if (v && (which == PLAN || which == STEPS) &&
        check_dict_attr(v, which == PLAN ? "plan" : "steps") < 0)
        return -1;
    store(alloc_slot(o, which), v);
    return 0;
}

// Tuple order is alphabetical: failure_status_by_rep, failure_step_by_rep, n_rep, n_workers, plan,
// steps. Items 4 and 5 get the same dict-or-None check as the setters.
int alloc_setstate(PyObject *self, PyObject *state) {
    if (check_state_length(state, 6, "ArenaAllocation") < 0) return -1;
    ArenaAllocationObject *a = as_alloc(self);
    store(&a->failure_status_by_rep, PyTuple_GET_ITEM(state, 0));
    store(&a->failure_step_by_rep, PyTuple_GET_ITEM(state, 1));
    i64 x;
    if (to_i64(PyTuple_GET_ITEM(state, 2), &x, "n_rep") < 0) return -1;
    a->n_rep = x;
    if (to_i64(PyTuple_GET_ITEM(state, 3), &x, "n_workers") < 0) return -1;
    a->n_workers = x;
    for (int i = 4; i < 6; ++i) {
        PyObject *v = PyTuple_GET_ITEM(state, i);
        if (check_dict_attr(v, i == 4 ? "plan" : "steps") < 0) return -1;
        store(i == 4 ? &a->plan : &a->steps, v);
    }
    // An optional seventh item is the instance dict added by reduce_value.
    return apply_dict_item(self, state, 6);
}

PyObject *alloc_reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    if (bind(kReduceParams, args, nargs, kw, nullptr) < 0) return nullptr;
    ArenaAllocationObject *a = as_alloc(self);
    Ref n_rep(PyLong_FromLongLong(a->n_rep));
    // n_workers is made only once n_rep exists, so one null check covers both.
    Ref n_workers(n_rep ? PyLong_FromLongLong(a->n_workers) : nullptr);
    if (!n_workers) return nullptr;
    Ref state(PyTuple_Pack(6, a->failure_status_by_rep, a->failure_step_by_rep, n_rep.get(),
                           n_workers.get(), a->plan, a->steps));
    if (!state) return nullptr;
    // The integers are left out, so an allocation with only n_rep and n_workers set, and no dict,
    // pickles in the two-tuple form.
    const bool any_set = a->failure_status_by_rep != Py_None || a->failure_step_by_rep != Py_None ||
                         a->plan != Py_None || a->steps != Py_None;
    return reduce_value(self, std::move(state), any_set, kAllocPickle);
}

PyObject *alloc_setstate_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kw) {
    PyObject *state;
    if (bind(kSetstateParams, args, nargs, kw, &state) < 0) return nullptr;
    // As step_setstate_method: the tuple check comes before the unchecked reads.
    if (check_state_type(state) < 0 || alloc_setstate(self, state) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Same closure encoding as VEXAL_STEP_ATTR, with AllocAttr values.
#define VEXAL_ALLOC_ATTR(name, idx) \
    {name, alloc_get, alloc_set, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(idx))}
PyGetSetDef alloc_getset[] = {
    VEXAL_ALLOC_ATTR("n_rep", N_REP),
    VEXAL_ALLOC_ATTR("n_workers", N_WORKERS),
    VEXAL_ALLOC_ATTR("plan", PLAN),
    VEXAL_ALLOC_ATTR("steps", STEPS),
    VEXAL_ALLOC_ATTR("failure_step_by_rep", FAILURE_STEP),
    VEXAL_ALLOC_ATTR("failure_status_by_rep", FAILURE_STATUS),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef VEXAL_ALLOC_ATTR

// Same casts and calling convention as step_methods.
PyMethodDef alloc_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(alloc_reduce)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(alloc_setstate_method)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The static flag is set only after both PyType_Ready calls succeed, so a later module init reuses
// the ready types and a failed one retries. BASETYPE allows subclassing; HAVE_GC pairs with
// tp_traverse and tp_clear.
int ready_types() {
    static bool ready = false;
    if (ready) return 0;
    PyTypeObject *s = &StepArenasType;
    s->tp_name = "Vantorelimax._ckernels.monte_carlo._arenas.StepArenas";
    s->tp_doc = "Dynamic arenas and retention metadata for one compiled step.";
    s->tp_basicsize = sizeof(StepArenasObject);
    s->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    s->tp_new = step_new;
    s->tp_dealloc = step_dealloc;
    s->tp_traverse = step_traverse;
    s->tp_clear = step_clear;
    s->tp_getset = step_getset;
    s->tp_methods = step_methods;
    PyTypeObject *a = &ArenaAllocationType;
    a->tp_name = "Vantorelimax._ckernels.monte_carlo._arenas.ArenaAllocation";
    a->tp_doc = "All dynamic arena allocations for one Monte Carlo run.";
    a->tp_basicsize = sizeof(ArenaAllocationObject);
    a->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    a->tp_new = alloc_new;
    a->tp_dealloc = alloc_dealloc;
    a->tp_traverse = alloc_traverse;
    a->tp_clear = alloc_clear;
    a->tp_getset = alloc_getset;
    a->tp_methods = alloc_methods;
    if (PyType_Ready(s) < 0 || PyType_Ready(a) < 0) return -1;
    ready = true;
    return 0;
}

// ---------------------------------------------------------------- reconstructors

enum class UnpickleArg { type, checksum, state, count };
// Positional names of both reconstructors, in UnpickleArg order.
const char *const kUnpickleParams[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};

// Checks the checksum and that state is a tuple or None before creating the instance. State is
// None in reduce_value's setstate form, and then the bare instance is returned for pickle to call
// __setstate__.
PyObject *unpickle(Args a, PyTypeObject *cls, const PickleInfo &info,
                   int (*setstate)(PyObject *, PyObject *)) {
    using Arg = UnpickleArg;
    i64 checksum;
    if (to_i64(a[Arg::checksum], &checksum, "__pyx_checksum") < 0) return nullptr;
    PyObject *state = a[Arg::state];
    if (check_arg_type(state, &PyTuple_Type, "__pyx_state") < 0) return nullptr;
    // Any of the three recorded checksums is accepted; anything else raises pickle.PickleError.
    if (checksum != info.checksums[0] && checksum != info.checksums[1] &&
        checksum != info.checksums[2]) {
        Ref pickle(PyImport_ImportModule("pickle"));
        Ref error(pickle ? PyObject_GetAttrString(pickle.get(), "PickleError") : nullptr);
        if (!error) return nullptr;
        char msg[512];
        // Only the low 32 bits of the received checksum are shown. Example: 0x100000005 prints as
        // 0x5.
        std::snprintf(msg, sizeof msg,
                      "Incompatible checksums (0x%x vs (0x%llx, 0x%llx, 0x%llx) = (%s))",
                      static_cast<unsigned>(static_cast<u64>(checksum) & 0xffffffffu),
                      info.checksums[0], info.checksums[1], info.checksums[2], info.names);
        PyErr_SetString(error.get(), msg);
        return nullptr;
    }
    PyObject *name = interned("__new__");
    if (!name) return nullptr;
    // Calls cls.__new__(type), so the instance is of the pickled type, which may be a subclass. On
    // failure the error is completed with the argument's name.
    Ref inst(PyObject_CallMethodOneArg(reinterpret_cast<PyObject *>(cls), name, a[Arg::type]));
    if (!inst) {
        name_arg("__pyx_type", a[Arg::type]);
        return nullptr;
    }
    if (state != Py_None && setstate(inst.get(), state) < 0) return nullptr;
    return inst.release();
}

// Binds the shared reconstructor to StepArenas, its checksums and its setstate.
PyObject *unpickle_step(Args a) { return unpickle(a, &StepArenasType, kStepPickle, step_setstate); }
PyObject *unpickle_alloc(Args a) {
    return unpickle(a, &ArenaAllocationType, kAllocPickle, alloc_setstate);
}

// ---------------------------------------------------------------- functions

// np.full(n, value, dtype=np.int64), checked to be exactly that: an int64
// vector of n entries, C-contiguous and writable, which resolve_retention
// writes through and the runner later writes its failure entries into.
PyObject *np_full_i64(i64 n, PyObject *value) {
    // The shape check turns any result other than one int64 dimension of length n into an error
    // before the array is handed out.
    Ref len(PyLong_FromLongLong(n));
    Ref arr(len ? np_call("full", {len.get(), value}, "int64") : nullptr);
    if (!arr) return nullptr;
    View v;
    const i64 shape[1] = {n};
    if (v.take_np(arr.get(), "full", "int64", NpLayout::type_error) < 0 ||
        v.require_np_shape("full", shape) < 0)
        return nullptr;
    return arr.release();
}

enum class RetentionArg { n_retain, n_rep, count };
const char *const kRetentionParams[] = {"n_retain", "n_rep"};

// Picks r replications spread evenly over [0, n_rep - 1], both ends included. It returns them with
// a lookup from replication to retained row, or -1. Example: n_rep 10 and n_retain 4 give rows 0,
// 3, 6 and 9, and lookup[6] = 2. n_retain -1 keeps every replication; n_retain 0 gives an empty
// reps array and a lookup of all -1.
PyObject *resolve_retention(Args a) {
    using Arg = RetentionArg;
    i64 n_retain, n_rep;
    if (to_i64(a[Arg::n_retain], &n_retain, "n_retain") < 0 ||
        to_i64(a[Arg::n_rep], &n_rep, "n_rep") < 0)
        return nullptr;
    if (n_rep < 1) {
        PyErr_Format(PyExc_ValueError, "n_rep must be positive. n_rep is %lld.", (long long)n_rep);
        return nullptr;
    }
    if (n_retain < -1) {
        PyErr_Format(PyExc_ValueError,
                     "n_retain must be -1 (retain all) or non-negative. n_retain is %lld.",
                     (long long)n_retain);
        return nullptr;
    }
    if (n_retain > n_rep) {
        PyErr_Format(PyExc_ValueError,
                     "n_retain cannot exceed n_rep. n_retain is %lld, n_rep %lld.",
                     (long long)n_retain, (long long)n_rep);
        return nullptr;
    }
    // r never exceeds n_rep, so the spacing (n_rep - 1) / (r - 1) is at least 1. The chosen
    // replications are then distinct and strictly increasing.
    const i64 r = n_retain == -1 ? n_rep : n_retain;
    Ref reps(np_alloc("empty", {r}, "int64"));
    if (!reps) return nullptr;
    Ref minus_one(PyLong_FromLong(-1));
    Ref lookup(minus_one ? np_full_i64(n_rep, minus_one.get()) : nullptr);
    if (!lookup) return nullptr;
    View rv, lv;
    // Both arrays are attached as one-dimensional and writable before raw pointers are taken.
    if (rv.attach(reps.get(), 1, true) < 0 || lv.attach(lookup.get(), 1, true) < 0) return nullptr;
    i64 *rp = rv.i(), *lp = lv.i();
    // A single row takes replication 0; the formula below would divide by r - 1 = 0.
    if (r == 1) rp[0] = 0;
    // A 128-bit product: row * (n_rep - 1) does not fit 64 bits for large runs.
    for (i64 row = 0; r > 1 && row < r; ++row)
        rp[row] = static_cast<i64>(static_cast<__int128>(row) * (n_rep - 1) / (r - 1));
    // Every retained replication gets its row in the lookup; every other replication keeps the -1
    // from np_full_i64.
    for (i64 row = 0; row < r; ++row) lp[rp[row]] = row;
    // The views are released before the arrays are returned.
    rv.release();
    lv.release();
    return PyTuple_Pack(2, reps.get(), lookup.get());
}

enum class WorkersArg { n_jobs, count };
const char *const kWorkersParams[] = {"n_jobs"};
const Default kWorkersDefaults[] = {Default::none()};

// None gives 1 and a positive count is used as it is. A negative count gives cpu + 1 + n_jobs,
// floored at 1. With 8 CPUs, -1 gives 8, -2 gives 7 and -20 gives 1.
PyObject *resolve_n_workers(Args a) {
    PyObject *n_jobs = a[WorkersArg::n_jobs];
    if (n_jobs == Py_None) return PyLong_FromLong(1);
    // bool is a subclass of int and is refused on its own.
    if (PyBool_Check(n_jobs) || !PyLong_Check(n_jobs)) {
        PyErr_SetString(PyExc_TypeError, "n_jobs must be an integer or None.");
        name_arg("n_jobs", n_jobs);
        return nullptr;
    }
    i64 n;
    if (to_i64(n_jobs, &n, "n_jobs") < 0) return nullptr;
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "n_jobs must not be zero.");
        return nullptr;
    }
    if (n > 0) return PyLong_FromLongLong(n);
    Ref os(module_global("os"));
    if (!os) return nullptr;
    // os.process_cpu_count is preferred where os has it; otherwise os.cpu_count is used.
    const int has = PyObject_HasAttrString(os.get(), "process_cpu_count");
    Ref count(PyObject_CallMethod(os.get(), has ? "process_cpu_count" : "cpu_count", nullptr));
    if (!count) return nullptr;
    i64 cpu = 1;
    // A None count, which the os functions return when the number is unknown, leaves cpu at 1.
    if (count.get() != Py_None && to_i64(count.get(), &cpu, "the CPU count of os") < 0)
        return nullptr;
    // The sum is taken in 128 bits so that adding 1 and n to the CPU count cannot overflow.
    const __int128 w = static_cast<__int128>(cpu) + 1 + n;
    return PyLong_FromLongLong(w < 1 ? 1 : static_cast<i64>(w > INT64_MAX ? INT64_MAX : w));
}

// A step plan, or its input_size or output_size, without an attribute that
// allocate_arenas reads: a TypeError naming the plan entry, what it must have
// and what it is (also the AttributeError it once was).
int raise_step_plan(PyObject *key, const char *group, PyObject *obj, const char *missing) {
    // With group, obj is that sub-object and missing is one of its fields. Without group, missing
    // is the group or field absent from the plan itself.
    if (group)
        return raise_compat(Compat::attribute_error,
                            "plan[%R].%s must have n_float and n_int; got %.200s, which has no %s",
                            key, group, Py_TYPE(obj)->tp_name, missing);
    return raise_compat(Compat::attribute_error,
                        "plan[%R] must be a step buffer plan with input_size.n_float, "
                        "input_size.n_int, output_size.n_float, output_size.n_int and n_retain; "
                        "got %.200s, which has no %s",
                        key, Py_TYPE(obj)->tp_name, missing);
}

// step_plan.<group>.<field> (or step_plan.<field>) as a 64-bit integer; its
// errors name the entry of the plan ("plan['s'].input_size.n_float").
int read_size(PyObject *key, PyObject *step_plan, const char *group, const char *field, i64 *out) {
    // The group attribute is fetched only when group is given. Its absence is reported against the
    // step plan, and only an AttributeError is rewritten.
    PyObject *obj = step_plan;
    Ref holder;
    if (group) {
        holder.reset(PyObject_GetAttrString(step_plan, group));
        if (!holder) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            return raise_step_plan(key, nullptr, step_plan, group);
        }
        obj = holder.get();
    }
    Ref v(PyObject_GetAttrString(obj, field));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        return raise_step_plan(key, group, obj, field);
    }
    // The first conversion carries no name; its error is replaced below by one naming the plan
    // entry.
    if (to_i64(v.get(), out) == 0) return 0;
    // The message names the entry, made only now.
    const auto path = [&] {
        return group ? PyUnicode_FromFormat("plan[%R].%s.%s", key, group, field)
                     : PyUnicode_FromFormat("plan[%R].%s", key, field);
    };
    // A value out of 64-bit range is reported as a range error naming the entry, with the value as
    // an int.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        Ref value(PyNumber_Long(v.get()));
        Ref name(value ? path() : nullptr);
        const char *s = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        return s ? raise_int_range(value.get(), s, IntRange::i64) : -1;
    }
    // Any other conversion error is raised again, with a detail naming the entry and saying what
    // the value is.
    PendingError pending;
    Ref name(path());
    Ref what(name ? describe(v.get()) : nullptr);
    Ref detail(what ? PyUnicode_FromFormat("%U is %U", name.get(), what.get()) : nullptr);
    return pending.raise(detail.get());
}

// The number of retained rows: the first entry of the shape of the
// retained_reps that resolve_retention returned.
int retained_rows(PyObject *reps, i64 *out) {
    // Only an AttributeError is rewritten; any other error from reading shape propagates
    // unchanged.
    Ref shape(PyObject_GetAttrString(reps, "shape"));
    if (!shape) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        return raise_compat(Compat::attribute_error,
                            "resolve_retention must return two int64 arrays; its retained_reps is "
                            "a %.200s, which has no shape",
                            Py_TYPE(reps)->tp_name);
    }
    // An empty or non-indexable shape yields no first item and is reported as not one-dimensional.
    // An error other than IndexError is passed on.
    Ref first(indexable(shape.get()) ? item_at(shape.get(), 0) : nullptr);
    if (!first) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_IndexError)) return -1;
        return raise_compat(Compat::index_error,
                            "resolve_retention must return two int64 arrays; its retained_reps "
                            "has shape %R, not one dimension",
                            shape.get());
    }
    return to_i64(first.get(), out, "retained_reps.shape[0]");
}

// Reads the five sizes, then gets the retained replications from resolve_retention through the
// module's global of that name. It builds a StepArenas whose work and live-out lanes have W rows
// (one per worker) and whose retained lanes have R rows. Example: W 4, output_size.n_float 3 and R
// 5 give float_live_out (4, 3) and float_retained (5, 3).
int fill_step(PyObject *key, PyObject *step_plan, i64 n_rep, i64 W, PyObject **result) {
    i64 in_f, in_i, out_f, out_i, n_retain;
    if (read_size(key, step_plan, "input_size", "n_float", &in_f) < 0 ||
        read_size(key, step_plan, "input_size", "n_int", &in_i) < 0 ||
        read_size(key, step_plan, "output_size", "n_float", &out_f) < 0 ||
        read_size(key, step_plan, "output_size", "n_int", &out_i) < 0 ||
        read_size(key, step_plan, nullptr, "n_retain", &n_retain) < 0)
        return -1;
    Ref py_retain(PyLong_FromLongLong(n_retain));
    Ref py_rep(py_retain ? PyLong_FromLongLong(n_rep) : nullptr);
    if (!py_rep) return -1;
    Ref res(call_global("resolve_retention", {py_retain.get(), py_rep.get()}));
    if (!res) return -1;
    Ref reps, lookup;
    if (unpack_pair(res.get(), reps, lookup, PairMessages::not_enough, "resolve_retention's result",
                    "(retained_reps, retained_row_by_rep)") < 0)
        return -1;
    Ref sa(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&StepArenasType)));
    if (!sa) return -1;
    PyObject **attr = as_step(sa.get())->attr;
    struct Lane {
        int slot;
        bool retained;
        i64 cols;
        const char *dtype;
    } const lanes[] = {
        {FLOAT_IN_WORK, false, in_f, "float64"},   {INT_IN_WORK, false, in_i, "int64"},
        {FLOAT_LIVE_OUT, false, out_f, "float64"}, {INT_LIVE_OUT, false, out_i, "int64"},
        {FLOAT_RETAINED, true, out_f, "float64"},  {INT_RETAINED, true, out_i, "int64"},
    };
    i64 R = 0;
    for (const Lane &l : lanes) {
        // R is read once, at FLOAT_RETAINED, which comes before INT_RETAINED in lanes, so both
        // retained lanes share it.
        if (l.retained && l.slot == FLOAT_RETAINED && retained_rows(reps.get(), &R) < 0) return -1;
        Ref arr(np_alloc("empty", {l.retained ? R : W, l.cols}, l.dtype));
        if (!arr) return -1;
        // The new array replaces the None that step_new left in the slot.
        Py_SETREF(attr[l.slot], arr.release());
    }
    store(&attr[RETAINED_REPS], reps.get());
    store(&attr[RETAINED_ROW_BY_REP], lookup.get());
    *result = sa.release();
    return 0;
}

enum class AllocateArg { plan, n_rep, n_jobs, count };
const char *const kAllocateParams[] = {"plan", "n_rep", "n_jobs"};
const Default kAllocateDefaults[] = {Default::none()};

// n_rep is converted and plan type-checked first. n_rep is then validated and n_jobs resolved
// before a None plan is refused. Each step plan in a private copy of plan becomes a StepArenas in
// steps, under the same key.
PyObject *allocate_arenas(Args args) {
    using Arg = AllocateArg;
    PyObject *plan = args[Arg::plan];
    i64 n_rep;
    if (to_i64(args[Arg::n_rep], &n_rep, "n_rep") < 0 ||
        check_arg_type(plan, &PyDict_Type, "plan") < 0)
        return nullptr;
    // Created by calling the type, so alloc_new's defaults hold until each field is set below.
    Ref alloc(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&ArenaAllocationType)));
    if (!alloc) return nullptr;
    ArenaAllocationObject *a = as_alloc(alloc.get());
    if (n_rep < 1) {
        PyErr_Format(PyExc_ValueError, "n_rep must be positive. n_rep is %lld.", (long long)n_rep);
        return nullptr;
    }
    a->n_rep = n_rep;
    // Called through the module global, like resolve_retention in fill_step.
    Ref workers(call_global("resolve_n_workers", {args[Arg::n_jobs]}));
    if (!workers || to_i64(workers.get(), &a->n_workers, "the result of resolve_n_workers") < 0)
        return nullptr;
    if (plan == Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "'NoneType' is not iterable: plan is None, expected a dict");
        return nullptr;
    }
    Ref copy(PyDict_Copy(plan));
    Ref steps(copy ? PyDict_New() : nullptr);
    if (!steps) return nullptr;
    // The allocation keeps the copy, so later changes to the caller's dict do not change plan.
    store(&a->plan, copy.get());
    store(&a->steps, steps.get());
    {
        Ref np(module_global("np"));
        Ref int64(np ? PyObject_GetAttrString(np.get(), "int64") : nullptr);
        Ref info(int64 ? PyObject_CallMethod(np.get(), "iinfo", "(O)", int64.get()) : nullptr);
        Ref mn(info ? PyObject_GetAttrString(info.get(), "min") : nullptr);
        if (!mn) return nullptr;
        // Both failure arrays start filled with the smallest int64; each has its own array.
        Ref fstep(np_full_i64(n_rep, mn.get()));
        if (!fstep) return nullptr;
        store(&a->failure_step_by_rep, fstep.get());
        Ref fstat(np_full_i64(n_rep, mn.get()));
        if (!fstat) return nullptr;
        store(&a->failure_status_by_rep, fstat.get());
    }
    // The copy is private until returned, so iterating it while step plans
    // run Python code is safe; keys and values are held across each step.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(copy.get(), &pos, &key, &value)) {
        // New references keep the key and the step plan alive while fill_step runs Python code.
        Ref k = Ref::borrow(key), sp = Ref::borrow(value);
        PyObject *sa;
        if (fill_step(k.get(), sp.get(), n_rep, a->n_workers, &sa) < 0) return nullptr;
        // Owns the new StepArenas; PyDict_SetItem adds its own reference.
        Ref hold(sa);
        if (PyDict_SetItem(steps.get(), k.get(), sa) < 0) return nullptr;
    }
    // Returned only once every step plan has been filled. Any failure before this drops the partly
    // built allocation.
    return alloc.release();
}

// ---------------------------------------------------------------- module

const char kRetentionDoc[] = "Return retained replication indices and their compact-row lookup.";
// Doc of resolve_n_workers, matching the rules of the function above.
const char kWorkersDoc[] =
    "Resolve an n_jobs value to a positive native worker count: None gives 1, a positive "
    "count is used as it is, and a negative count counts back from the number of CPUs "
    "(-1 all of them, -2 all but one).";
// Doc of allocate_arenas, shown to Python callers.
const char kAllocateDoc[] =
    "Allocate the lanes of one Monte Carlo run.\n\n"
    "plan maps step names to the package's StepBufferPlan objects. Input and live-output "
    "lanes have one row per worker; retained lanes are compact, replication-major arrays "
    "whose row count is resolved from n_rep.";
const char kUnpickleStepDoc[] = "Rebuild a pickled StepArenas.";
const char kUnpickleAllocDoc[] = "Rebuild a pickled ArenaAllocation.";

// Each definition ties a Python name, its parameter names, its optional defaults and its doc to a
// function over Args.
const FunctionDef kRetentionDef =
    function<RetentionArg>("resolve_retention", kRetentionParams, kRetentionDoc, resolve_retention);
const FunctionDef kWorkersDef = function<WorkersArg>(
    "resolve_n_workers", kWorkersParams, kWorkersDefaults, kWorkersDoc, resolve_n_workers);
const FunctionDef kAllocateDef = function<AllocateArg>(
    "allocate_arenas", kAllocateParams, kAllocateDefaults, kAllocateDoc, allocate_arenas);
// The names registered here are the reconstructor names in kStepPickle and kAllocPickle.
const FunctionDef kUnpickleStepDef = function<UnpickleArg>(
    "__pyx_unpickle_StepArenas", kUnpickleParams, kUnpickleStepDoc, unpickle_step);
const FunctionDef kUnpickleAllocDef = function<UnpickleArg>(
    "__pyx_unpickle_ArenaAllocation", kUnpickleParams, kUnpickleAllocDoc, unpickle_alloc);

// The classes come first in the module's namespace, then os and np.
int add_types(PyObject *module) {
    // The types are readied before being added, and each add takes its own reference.
    if (ready_types() < 0) return -1;
    PyObject *step = reinterpret_cast<PyObject *>(&StepArenasType);
    PyObject *alloc = reinterpret_cast<PyObject *>(&ArenaAllocationType);
    if (PyModule_AddObjectRef(module, "StepArenas", step) < 0) return -1;
    return PyModule_AddObjectRef(module, "ArenaAllocation", alloc);
}

// Each import pairs a module with the global name it is bound to. os and np are the names
// module_global looks up.
const Import kImports[] = {{"os", "os"}, {"numpy", "np"}};
// Every function the module exposes, registered through kModule.
const FunctionDef *const kFunctions[] = {&kRetentionDef, &kWorkersDef, &kAllocateDef,
                                         &kUnpickleStepDef, &kUnpickleAllocDef};
// Passed to module_init; exec runs add_types to put the two classes into the module.
const ModuleInfo kModule = {.name = "_arenas",
                            .doc = kModuleDoc,
                            .imports = kImports,
                            .functions = kFunctions,
                            .exec = add_types};

}  // namespace

}  // namespace vexal::py

// Entry point named after the module _arenas; all setup is done by module_init from kModule.
PyMODINIT_FUNC PyInit__arenas(void) { return vexal::py::module_init(&vexal::py::kModule); }
