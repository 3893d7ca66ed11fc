// korvane.types.durspan: the time span Durspan (a pandas Timedelta with an
// alias, whose bare numbers are seconds) and the process-wide pandas patches
// that loading this module installs: compact time-span text, + and - that
// accept anything convertible to a time span, and string slice bounds on a
// time index.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/durspan_text.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;
using pyglue::interned;

namespace {

constexpr const char* kNewTdReprDoc =
    R"(Compact text of a time span, better than pandas' default one:
10ns instead of 0 days 00:00:00.000000010.)";

constexpr const char* kAcceptCastableDoc =
    R"(Decorates ordinary operator methods so that they always test whether the
operands can be converted to time spans.)";

constexpr const char* kPatchPandasDoc =
    "Monkey patching pandas Timedelta with several feature changes and bugfixes.";

constexpr const char* kDurspanDoc =
    R"(Time span that supports aliases and alias-composing operations, and reads
a number given to the constructor as seconds.

A pandas.Timedelta in every respect (comparison, arithmetic, `value` in
nanoseconds) that prints in compact form ("1s 500ms") and carries a display
alias; + and - with anything convertible to a time span give a Durspan whose
alias composes the operands' aliases.

Parameters
----------
value : number, str, pandas.Timedelta, numpy.timedelta64 or datetime.timedelta
    The span. A number, or a text holding only a number, is read in seconds
    unless a unit is given; any other text carries its own units ("250ms").
    A Durspan is returned as it is (its alias replaced when `alias` is given).
unit : str, optional
    pandas' unit of a number, as the second positional argument or by keyword.
alias : str, optional
    Display alias.
**kwargs
    Any further keyword of pandas.Timedelta.

Raises
------
ValueError
    For a text that is no time span (also one that holds a lone surrogate,
    which cannot be encoded) or an unknown unit.
TypeError
    For a value of a type pandas.Timedelta refuses.
OverflowError
    For a span beyond the nanosecond range.)";

constexpr const char* kFloordivDoc = R"(pandas.Timedelta's floor division; a span result is a plain
pandas.Timedelta, as pandas builds it without the alias state.)";

constexpr const char* kAsUnitDoc =
    R"(pandas.Timedelta.as_unit; the result is a plain pandas.Timedelta.)";

constexpr const char* kNewFuncDoc =
    R"(Operator that first converts `other` to a time span (a Durspan when the
operator composes aliases, else a pandas.Timedelta) and returns
NotImplemented when that conversion raises TypeError or ValueError.)";

constexpr const char* kSliceBoundDoc =
    R"(The bound that a label slice end `label` of a time index stands for.

A text is read as a Durspan and rounded to its own resolution; an int or
float is refused (TypeError, as pandas words an invalid indexer); any other
label is returned as it is. `side` ("left" or "right") and `kind` (one of
"ix", "loc", "getitem" or None) are pandas' own.)";

constexpr const char* kToDurspanDoc =
    R"(Deprecated: warns, then returns pandas.to_timedelta(*args, **kwargs).)";

constexpr const char* kToDurspanWarning =
    "Deprecated function korvane.types.durspan.to_durspan will be removed. "
    "Use pandas.to_timedelta directly instead.";

// Module state kept for the process: the module (its names are read at call
// time), the Durspan class, the pandas Timedelta class as loaded, and the
// function installed as Timedelta's text.
pyglue::ModuleRef g_module;
// A py::handle owns no reference, so these three rely on the objects being passed through
// pyglue::keep_forever when they are set. They stay null until the module's init code fills them,
// and td_text, timedelta_str_of and make_durspan compare against them by identity or class.
py::handle g_durspan;
py::handle g_timedelta;
py::handle g_new_td_repr_function;

// The class is looked up through the module's `pandas` name at call time, so a Timedelta replaced
// in pandas later is the one used here, while g_timedelta keeps naming the class seen at load.
py::object pandas_timedelta() {
    return g_module.global(PYGLUE_NAME("pandas")).attr(PYGLUE_NAME("Timedelta"));
}

// ---------------------------------------------------------------------------
// new_td_repr

// The steps written out over Python objects, for values that are not one of
// the two known span classes (or do not fit in nanoseconds).
py::str generic_td_text(py::handle self) {
    py::object timedelta = pandas_timedelta();
    // The two extremes are tested before anything else and print as infinities, so the sign and
    // field steps below don't see them.
    if (pyglue::compare(self, timedelta.attr("max"), Py_EQ)) return py::str("+inf");
    if (pyglue::compare(self, timedelta.attr("min"), Py_EQ)) return py::str("-inf");
    const bool negative = pyglue::compare(self, timedelta(0), Py_LT);
    // pandas stores a negative span as negative days plus positive smaller fields (minus one
    // second is -1 day, 23:59:59), so the fields are read from the absolute value and the sign is
    // put back at the end.
    py::object magnitude = pyglue::steal(PyNumber_Absolute(self.ptr()));

    static const char* const kFields[][2] = {
        {"days", " {}d"},         {"hours", " {}h"},         {"minutes", " {}min"},
        {"seconds", " {}s"},      {"milliseconds", " {}ms"}, {"microseconds", " {}us"},
        {"nanoseconds", " {}ns"},
    };
    const py::int_ zero(0);
    py::str text("");
    // Largest unit first, with zero fields skipped. For 1.5 s the seconds field adds " 1s" and the
    // milliseconds field adds " 500ms", giving " 1s 500ms"; the strip below drops the leading
    // space.
    for (const auto& field : kFields) {
        py::object value = magnitude.attr("components").attr(field[0]);
        if (pyglue::compare(value, zero, Py_GT)) {
            text = py::str(text + py::str(field[1]).format(value));
        }
    }
    // A zero span has no field above zero and leaves the text empty, so it needs a text of its
    // own.
    if (py::len(text) == 0) text = py::str("0s");
    text = text.attr("lstrip")().attr("rstrip")();
    // One minus sign covers the whole text: minus 1.5 s gives "-1s 500ms", where the sign belongs
    // to both parts.
    if (negative) text = py::str(py::str("-") + text);
    return text;
}

// Fast path for a span's text: it reads the nanosecond count once and formats it in C++, falling
// back to generic_td_text when the type is another one or the count does not fit in 64 bits.
py::str td_text(py::handle self) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    // The types are compared exactly, not with an isinstance test, so a further subclass of either
    // class takes the generic path, where its own attributes and comparisons are used.
    if (type == reinterpret_cast<PyTypeObject*>(g_timedelta.ptr()) ||
        type == reinterpret_cast<PyTypeObject*>(g_durspan.ptr())) {
        static py::handle name_value = interned("value");
        PyObject* value = PyObject_GetAttr(self.ptr(), name_value.ptr());
        if (value != nullptr) {
            int overflow = 0;
            const long long ns = PyLong_AsLongLongAndOverflow(value, &overflow);
            Py_DECREF(value);
            // -1 is also a valid count (minus one nanosecond), so it means failure here only when
            // a Python error is set. An integer too large for long long sets `overflow` instead,
            // without an error, and falls through to the generic text.
            if (ns == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow == 0) return py::str(korvane::core::compact_span_text(ns));
        } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            // A coarse-resolution span beyond the nanosecond range.
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
    return generic_td_text(self);
}

// Installed as both __repr__ and __str__ of Timedelta; extra arguments are accepted and dropped.
py::str new_td_repr(py::handle self, pyglue::ExtraArguments& /*ignored*/) { return td_text(self); }

// ---------------------------------------------------------------------------
// Durspan construction

// The class's steps of __new__ after the identity test, for `cls` and the
// call's own arguments.
py::object construct_span(py::handle cls, py::tuple args, py::dict kwargs) {
    py::object timedelta = pandas_timedelta();
    const std::size_t count = args.size();
    if (count >= 1 && pyglue::is_instance(args[0], timedelta)) {
        // Current pandas hands a Timedelta back unchanged (never as `cls`) and
        // refuses it beside keywords; its numpy form gives a new span of `cls`.
        py::list items(args);
        items[0] = pyglue::call_method(args[0], PYGLUE_NAME("to_timedelta64"));
        args = py::tuple(items);
    }
    // A text carries its own unit and current pandas refuses one beside it;
    // a bare number written as text ("0.5") means seconds, like the number.
    bool text_value = count >= 1 && PyUnicode_Check(args[0].ptr());
    // Seconds are the default only if the caller gave no unit, neither as second positional
    // argument nor by keyword. An explicit unit therefore leaves a text such as "0.5" as text, and
    // pandas decides what to do with the pair.
    const bool default_unit = count < 2 && !kwargs.contains(PYGLUE_NAME("unit"));
    if (text_value && default_unit && korvane::core::is_bare_number_text(pyglue::utf8(args[0]))) {
        py::list items(args);
        items[0] = py::float_(args[0]);
        args = py::tuple(items);
        // Clearing the flag lets the next step add the unit: "0.5" becomes the float 0.5, gets
        // unit "s" and ends as 500ms. "250ms" is no bare number, keeps the flag set and goes to
        // pandas without a unit.
        text_value = false;
    }
    if (default_unit && !text_value) {
        kwargs[PYGLUE_NAME("unit")] = py::str("s");
    }
    py::list call_args;
    call_args.append(cls);
    for (py::handle item : args) call_args.append(item);
    // __new__ is called directly as a plain function, so `cls` has to be passed as its first
    // argument, and no __init__ runs here.
    py::object pandas_new = timedelta.attr("__new__");
    py::object span =
        pyglue::call_with(pandas_new, py::tuple(call_args), kwargs);

    // Spans from numpy or datetime values keep a coarser resolution in
    // current pandas; the system reads every span in nanoseconds. The change
    // of resolution goes through a plain Timedelta, whose text (shown in
    // pandas' overflow error) needs no alias state.
    if (pyglue::is_instance(span, timedelta)) {
        static py::handle name_as_unit = interned("as_unit");
        py::object unit = span.attr(PYGLUE_NAME("unit"));
        if (!pyglue::compare(unit, py::str("ns"), Py_EQ)) {
            py::object plain = timedelta(pyglue::call_method(span, PYGLUE_NAME("to_timedelta64")));
            py::object in_ns = plain.attr(name_as_unit)("ns");
            // as_unit was applied to a plain Timedelta, so the nanosecond value goes once more
            // through __new__ to get the class `cls` back. A numpy value is passed because a
            // Timedelta would be handed back unchanged.
            span = timedelta.attr("__new__")(
                cls, pyglue::call_method(in_ns, PYGLUE_NAME("to_timedelta64")));
        }
    }
    return span;
}

// An instance of `cls` comes back as the same object, not a copy. Python still runs __init__ on it
// after a class call, which is how Durspan(span, alias="x") changes the alias of the existing
// span.
py::object durspan_new(py::handle cls, pyglue::ExtraArguments& extra) {
    const py::tuple& args = extra.args;
    if (args.size() >= 1) {
        const int given = PyObject_IsInstance(args[0].ptr(), cls.ptr());
        if (given == 1) return py::reinterpret_borrow<py::object>(args[0]);
        if (given < 0) {
            // A failed instance test counts as "not an instance" if the error derives from
            // Exception, and construction goes on. Others, such as KeyboardInterrupt, are passed
            // on.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    return construct_span(cls, args, py::dict(extra.kwargs));
}

// pandas.Timedelta.__str__(self), looked up now.
py::object timedelta_str_of(py::handle self) {
    py::object text_method = pandas_timedelta().attr(PYGLUE_NAME("__str__"));
    // With the patch in place the attribute is this module's own function, so its C++ body is
    // called directly. If other code has replaced __str__ since, that replacement is called
    // instead.
    if (text_method.is(g_new_td_repr_function)) return td_text(self);
    return pyglue::call1(text_method, self);
}

// Sets the alias state shared by __init__ and make_durspan. original_str_repr is also the mark by
// which plain_if_bare tells a constructed span from one that pandas built without __init__. With
// None as alias the attribute is not touched, so a span passed through again keeps the alias it
// had.
void durspan_init_with(py::handle self, py::handle alias) {
    py::object text = timedelta_str_of(self);
    py::setattr(self, PYGLUE_NAME("original_str_repr"), text);
    if (!alias.is_none()) py::setattr(self, PYGLUE_NAME("alias"), alias);
}

// The value and unit were already used by __new__; of the arguments, just the `alias` keyword
// matters here. A missing alias and alias=None act the same.
void durspan_init(py::handle self, pyglue::ExtraArguments& extra) {
    const py::dict& kwargs = extra.kwargs;
    py::object alias = kwargs.contains(PYGLUE_NAME("alias"))
                           ? py::object(kwargs[PYGLUE_NAME("alias")])
                           : py::none();
    durspan_init_with(self, alias);
}

// Durspan(value): what calling the class with one argument gives.
py::object make_durspan(py::handle value) {
    py::object span;
    if (pyglue::is_instance(value, g_durspan)) {
        span = py::reinterpret_borrow<py::object>(value);
    } else {
        span = construct_span(g_durspan, py::make_tuple(value), py::dict());
    }
    if (pyglue::is_instance(span, g_durspan)) durspan_init_with(span, py::none());
    return span;
}

// Durspan as the module binds it now: the class itself takes the direct road.
py::object call_durspan(py::handle value) {
    py::object durspan = g_module.global(PYGLUE_NAME("Durspan"));
    if (durspan.is(g_durspan)) return make_durspan(value);
    return pyglue::call1(durspan, value);
}

// ---------------------------------------------------------------------------
// accept_castable

void warn_alias_failure(const py::error_already_set& error) {
    static py::handle name_warnings = interned("warnings");
    py::str message =
        py::str("Trying to attribute alias to non-alias type {}").format(error.value());
    g_module.global(name_warnings).attr("warn")(message);
}

// Body of the wrapped operators, in a fixed order: convert `other`, run the operator, and, when a
// pattern is given, turn the result into a Durspan and compose its alias. Without a pattern the
// operator's result is returned untouched.
py::object castable_op(const py::object& op_func, const py::object& format_alias, py::handle self,
                       py::handle other_given) {
    const bool pattern = !format_alias.is_none();
    py::object target = pattern ? g_module.global(PYGLUE_NAME("Durspan")) : pandas_timedelta();
    py::object other = py::reinterpret_borrow<py::object>(other_given);
    if (!pyglue::is_instance(other, target)) {
        if (target.is(g_durspan)) {
            try {
                other = make_durspan(other);
            } catch (py::error_already_set& error) {
                if (error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError)) {
                    // NotImplemented lets Python try the other operand's reflected method, or
                    // raise its usual TypeError if there is none. Exceptions of other kinds are
                    // thrown on.
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                throw;
            }
        } else {
            other = pyglue::call_or_decline(target, other, {PyExc_TypeError, PyExc_ValueError});
            if (!other) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
    }

    py::object result = pyglue::call2(op_func, self, other);
    if (!pattern) return result;

    pyglue::python_assert(pyglue::is_instance(result, pandas_timedelta()));
    // The result becomes a Durspan before the alias step, because a plain Timedelta from pandas
    // has no alias state to compose into.
    result = call_durspan(result);
    try {
        // One custom alias is enough to compose; the other operand then contributes whatever its
        // `alias` attribute gives. If neither has one, the result keeps its default alias state.
        // The pattern places self as {0} and other as {1}, so the reflected "{1}+{0}" with self
        // "b" and other "a" gives "a+b", the order in which the operands were written.
        if (pyglue::truthy(pyglue::call_method(self, PYGLUE_NAME("has_custom_alias"))) ||
            pyglue::truthy(pyglue::call_method(other, PYGLUE_NAME("has_custom_alias")))) {
            static py::handle name_format = interned("format");
            py::object format = format_alias.attr(name_format);
            py::object self_alias = self.attr(PYGLUE_NAME("alias"));
            py::object other_alias = other.attr(PYGLUE_NAME("alias"));
            py::setattr(result, PYGLUE_NAME("alias"),
                        pyglue::call2(format, self_alias, other_alias));
        }
    } catch (py::error_already_set& error) {
        // An operand without the alias attributes costs just the alias: a warning is issued and
        // the computed span is still returned. Other errors are passed on.
        if (!error.matches(PyExc_AttributeError)) throw;
        warn_alias_failure(error);
    }
    return result;
}

// The lambda captures both objects by value and so holds references to them for as long as the
// returned function lives. With the default format_alias of None the wrapper converts to a plain
// Timedelta and composes no alias.
py::object accept_castable(py::object op_func, py::object format_alias) {
    return pyglue::method(
        Declaration{.name = "new_func",
                    .parameters = {"self", "other"},
                    .doc = kNewFuncDoc,
                    .annotations = {nullptr, "Any"},
                    .returns = "Any"},
        [op_func, format_alias](py::handle self, py::handle other) {
            return castable_op(op_func, format_alias, self, other);
        },
        g_module.attr("__name__"));
}

// ---------------------------------------------------------------------------
// _maybe_cast_slice_bound

py::object maybe_cast_slice_bound(py::handle self, py::handle label, py::handle /*side*/,
                                  py::handle kind) {
    static py::handle kinds = [] {
        py::list known;
        for (const char* name : {"ix", "loc", "getitem"}) known.append(py::str(name));
        known.append(py::none());
        // Built once and released from its owner, so the list lives as long as the process and the
        // static handle stays valid.
        return known.release();
    }();
    const int known_kind = PySequence_Contains(kinds.ptr(), kind.ptr());
    if (known_kind < 0) throw py::error_already_set();
    pyglue::python_assert(known_kind == 1);

    if (PyUnicode_Check(label.ptr())) {
        static py::handle name_resolution = interned("resolution_string");
        static py::handle name_round = interned("round");
        py::object parsed = pyglue::call1(g_module.global(PYGLUE_NAME("Durspan")), label);
        // The resolution is the smallest unit with a nonzero field. "1500ms" parses to 1s 500ms,
        // its resolution is "ms", and it is rounded to whole milliseconds.
        return parsed.attr(name_round)(parsed.attr(name_resolution));
    }
    static py::handle name_is_integer = interned("is_integer");
    static py::handle name_is_float = interned("is_float");
    if (pyglue::truthy(pyglue::call1(g_module.global(name_is_integer), label)) ||
        pyglue::truthy(pyglue::call1(g_module.global(name_is_float), label))) {
        // Current pandas' form of the invalid-indexer error; it raises.
        self.attr("_raise_invalid_indexer")("slice", label);
    }
    return py::reinterpret_borrow<py::object>(label);
}

// ---------------------------------------------------------------------------
// patch_pandas

void patch_pandas() {
    py::object pandas = g_module.global(PYGLUE_NAME("pandas"));
    py::object timedelta = pandas.attr(PYGLUE_NAME("Timedelta"));
    py::object new_td_repr_fn = g_module.global(PYGLUE_NAME("new_td_repr"));
    py::object accept = g_module.global(PYGLUE_NAME("accept_castable"));
    py::object slice_bound = g_module.global(PYGLUE_NAME("_maybe_cast_slice_bound"));

    py::setattr(timedelta, "__repr__", new_td_repr_fn);
    py::setattr(timedelta, "__str__", new_td_repr_fn);
    for (const char* name : {"__add__", "__radd__", "__sub__", "__rsub__"}) {
        // No alias pattern is passed, so these convert the other operand to a Timedelta and return
        // the operator's own result. Durspan overrides all four; since it is a subclass, Python
        // tries its reflected method first for Timedelta + Durspan, and the alias is still
        // composed.
        py::setattr(timedelta, name, accept(timedelta.attr(name)));
    }
    py::object timedelta_index =
        pandas.attr("core").attr("indexes").attr("timedeltas").attr("TimedeltaIndex");
    py::setattr(timedelta_index, "_maybe_cast_slice_bound", slice_bound);
}

// ---------------------------------------------------------------------------
// Durspan class and to_durspan

// pandas builds the results of `//` and `as_unit` as the caller's class
// without running its constructor. Such a span has no alias state to show, so
// it is handed back as the plain Timedelta that every other operation gives.
py::object plain_if_bare(py::object result) {
    if (pyglue::is_instance(result, g_durspan) &&
        !pyglue::getattr_or_null(result, PYGLUE_NAME("original_str_repr"))) {
        return pandas_timedelta()(pyglue::call_method(result, PYGLUE_NAME("to_timedelta64")));
    }
    return result;
}

// Calls the method of the current pandas Timedelta with `self` put in front of the caller's
// arguments, then passes the result through plain_if_bare. A result that is no Durspan, such as
// the integer from dividing one span by another, comes back unchanged.
py::object forward_to_timedelta(const char* method, py::handle self,
                                const pyglue::ExtraArguments& extra) {
    py::list call_args;
    call_args.append(self);
    for (py::handle item : extra.args) call_args.append(item);
    py::object function = pandas_timedelta().attr(method);
    return plain_if_bare(pyglue::call_with(function, py::tuple(call_args), extra.kwargs));
}

py::object make_durspan_class(py::module_& m) {
    py::object has_alias = m.attr("HasAlias");
    py::object timedelta = m.attr("pandas").attr(PYGLUE_NAME("Timedelta"));
    py::dict ns;
    ns["__doc__"] = py::str(kDurspanDoc);
    // The metaclass is taken from HasAlias, and HasAlias is the first base, so its methods are
    // found before Timedelta's when both define a name.
    py::object cls = pyglue::make_class(py::type::of(has_alias), "Durspan",
                                        py::make_tuple(has_alias, timedelta), m, ns);
    // Set before the class is returned and bound in the module, because the constructor and
    // operator code recognises Durspan through this handle.
    g_durspan = pyglue::keep_forever(cls);

    pyglue::def_static(
        cls,
        Declaration{.name = "__new__", .parameters = {"cls"}, .var_args = true, .var_kwargs = true},
        &durspan_new);
    pyglue::def_method(cls,
                       Declaration{.name = "__init__",
                                   .parameters = {"self"},
                                   .var_args = true,
                                   .var_kwargs = true,
                                   .returns = "None"},
                       &durspan_init);
    py::object accept = m.attr("accept_castable");
    // Timedelta's operators are already wrapped by patch_pandas at this point, so two wrappers are
    // stacked. The outer one makes `other` a Durspan; the inner one finds it is a Timedelta
    // already and goes straight to pandas' operator. The outer one then composes the alias.
    py::setattr(cls, "__add__", accept(timedelta.attr("__add__"), "{0}+{1}"));
    py::setattr(cls, "__radd__", accept(timedelta.attr("__radd__"), "{1}+{0}"));
    py::setattr(cls, "__sub__", accept(timedelta.attr("__sub__"), "{0}-{1}"));
    py::setattr(cls, "__rsub__", accept(timedelta.attr("__rsub__"), "{1}-{0}"));
    pyglue::def_method(cls,
                       Declaration{.name = "__floordiv__",
                                   .parameters = {"self"},
                                   .var_args = true,
                                   .var_kwargs = true,
                                   .doc = kFloordivDoc},
                       [](py::handle self, pyglue::ExtraArguments& extra) {
                           return forward_to_timedelta("__floordiv__", self, extra);
                       });
    pyglue::def_method(cls,
                       Declaration{.name = "as_unit",
                                   .parameters = {"self"},
                                   .var_args = true,
                                   .var_kwargs = true,
                                   .doc = kAsUnitDoc},
                       [](py::handle self, pyglue::ExtraArguments& extra) {
                           return forward_to_timedelta("as_unit", self, extra);
                       });
    return cls;
}

// Nothing of Durspan is involved: the result is what pandas.to_timedelta returns, so a bare number
// is read in pandas' default unit, nanoseconds, and not in seconds.
py::object to_durspan(pyglue::ExtraArguments& extra) {
    static py::handle name_warnings = interned("warnings");
    g_module.global(name_warnings).attr("warn")(kToDurspanWarning);
    py::object to_timedelta = g_module.global(PYGLUE_NAME("pandas")).attr("to_timedelta");
    return pyglue::call_with(to_timedelta, extra.args, extra.kwargs);
}

}  // namespace

PYBIND11_MODULE(durspan, m) {
    py::options options;
    options.disable_function_signatures();
    // Has to come before any other step that reads module names: the functions below find
    // `pandas`, `warnings`, `Durspan` and one another through g_module, and accept_castable takes
    // the module's __name__ from it.
    g_module = m;

    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    pyglue::import_from(m, "korvane.types.alias", "HasAlias");
    pyglue::import_module(m, "warnings");
    py::object pandas = pyglue::import_module(m, "pandas");
    g_timedelta = pyglue::keep_forever(pandas.attr(PYGLUE_NAME("Timedelta")));

    const py::object module_name = m.attr("__name__");
    py::object new_td_repr_fn = pyglue::method(Declaration{.name = "new_td_repr",
                                                           .parameters = {"self"},
                                                           .var_args = true,
                                                           .var_kwargs = true,
                                                           .doc = kNewTdReprDoc,
                                                           .returns = "str"},
                                               &new_td_repr, module_name);
    // The same object is stored here and bound in the module, from where patch_pandas installs it.
    // timedelta_str_of relies on that identity to recognise its own function.
    g_new_td_repr_function = pyglue::keep_forever(new_td_repr_fn);
    m.attr("new_td_repr") = new_td_repr_fn;
    pyglue::def_function(m,
                         Declaration{.name = "accept_castable",
                                     .parameters = {"op_func", "format_alias"},
                                     .defaults = {py::none()},
                                     .doc = kAcceptCastableDoc,
                                     .annotations = {"Callable[[Any, Any], Any]", "str | None"},
                                     .returns = "Callable[[Any, Any], Any]"},
                         &accept_castable);

    pyglue::import_from(m, "pandas.core.tools.timedeltas", "_coerce_scalar_to_timedelta_type");
    pyglue::import_from(m, "pandas.core.dtypes.common", "is_integer");
    pyglue::import_from(m, "pandas.core.dtypes.common", "is_float");
    pyglue::import_from(m, "pandas.core.dtypes.common", "is_timedelta64_dtype");

    // pandas of the pinned generation calls this with (label, side) only;
    // `kind` stays accepted for callers that still pass it.
    m.attr("_maybe_cast_slice_bound") =
        pyglue::method(Declaration{.name = "_maybe_cast_slice_bound",
                                   .parameters = {"self", "label", "side", "kind"},
                                   .defaults = {py::none()},
                                   .doc = kSliceBoundDoc},
                       &maybe_cast_slice_bound, module_name);
    pyglue::def_function(
        m, Declaration{.name = "patch_pandas", .doc = kPatchPandasDoc, .returns = "None"},
        &patch_pandas);

    // Runs after new_td_repr, accept_castable and _maybe_cast_slice_bound are bound, since it
    // reads them from the module, and before the class is made, since Durspan's operators wrap the
    // ones found on Timedelta at that moment.
    m.attr("patch_pandas")();

    // Until this name is bound, castable_op with an alias pattern and the slice bound of a text
    // label have no Durspan to look up; nothing in the steps above calls either of them.
    m.attr("Durspan") = make_durspan_class(m);
    pyglue::def_function(
        m,
        Declaration{
            .name = "to_durspan", .var_args = true, .var_kwargs = true, .doc = kToDurspanDoc},
        &to_durspan);
}
