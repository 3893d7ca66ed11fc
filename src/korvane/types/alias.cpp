// korvane.types.alias: values that carry a display name (an alias) beside
// their own value text, and the engineering-prefix number text.
#include <pybind11/pybind11.h>

#include "core/engineering.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;
using pyglue::interned;

namespace {

constexpr const char* kModuleDoc =
    R"(Aliases are names given to values, so that a value prints as its alias
followed by its own text in square brackets.

    >>> fault_time = Durspan(10.01, alias="fault time")
    >>> print(fault_time)
    fault time [10s 10ms]
    >>> print(Durspan(10.01))
    10s 10ms

Operations on aliased values print with composed aliases:

    >>> print(fault_time + Durspan(1, alias="delay"))
    fault time+delay [11s 10ms]

Honestly, the mechanism is too complicated for the small benefit it brings;
it is a candidate for deprecation.
)";

constexpr const char* kSizeofFmtDoc =
    R"(Short text of a number with two decimals and an engineering prefix.

Parameters
----------
num : int, float or any real number
    The value, in any unit.

Returns
-------
str
    The magnitude scaled into [0.01, 1000) with exactly two decimals and the
    prefix letter of the scale (n, u, m, none, k, M, G), the sign in front:
    1234 gives "1.23k", -0.005 gives "-5.00m", 0 gives "0.00".

Raises
------
TypeError
    When `num` cannot be compared with 0 or formatted as a number.
OverflowError
    When an int is too large to become a float.)";

constexpr const char* kHasAliasDoc =
    R"(Mixin of values that carry a display alias beside their own value text.

An instance keeps its value text in `original_str_repr` and, when given one,
its alias in `_alias`. str() and repr() give the value text alone, or the
alias followed by the value text in square brackets when the alias differs
from the value text.)";

constexpr const char* kAliasPropertyDoc =
    "Display alias (str); the value text while no alias was set.";

constexpr const char* kHasCustomAliasDoc = R"(Whether the alias differs from the value text.

Returns
-------
bool
    ``self.alias != self._str_representation()``.)";

constexpr const char* kHasAliasStrDoc =
    "The value text, or the alias and the value text in square brackets when the alias is custom.";

constexpr const char* kHasAliasReprDoc = "The same text as str(self).";

constexpr const char* kAliasFloatDoc =
    R"(A float that carries a display alias; its value text is sizeof_fmt(value).

    >>> print(AliasFloat(1234.5, alias="load"))
    load [1.23k]

+, - and * with any number give an AliasFloat whose alias composes the two
operands' aliases (for example "load+2.00"), when either operand has a
custom alias.

Parameters
----------
value : float or anything float() accepts
    The number; an AliasFloat is returned as it is (its alias replaced when
    `alias` is given).
alias : str, optional
    Display alias.

Raises
------
TypeError, ValueError
    When float() refuses `value`.)";

constexpr const char* kAliasOpDoc =
    R"(Applies `func` to `other` as an AliasFloat and composes the aliases.

Parameters
----------
other : number
    The second operand (converted to an AliasFloat).
func : callable
    The float operator already bound to `self`.
format_alias : str
    str.format pattern of the result's alias: {0} is self's alias, {1} the
    other's.

Returns
-------
AliasFloat
    The result, aliased by the pattern when either operand has a custom
    alias.)";

constexpr const char* kAliasFloatOperatorDoc =
    "The float operation, returning an AliasFloat with the composed alias.";

constexpr const char* kAliasTupleDoc =
    R"(A tuple that carries a display alias beside its value text.

Parameters
----------
value : iterable
    The items.
alias : str, optional
    Display alias.
child_original_str : bool, default False
    Build the value text from the items' own value texts, such as (1.00, 2.00),
    instead of str(value).

Raises
------
TypeError
    When `value` is missing or not iterable, or for an unknown keyword.)";

constexpr const char* kChildTextDoc =
    R"(Text of the items of `input_tuple` from their own value texts.

Returns
-------
str
    The items' _str_representation() (str() for items without one), joined
    by a comma and a blank, in parentheses.

Raises
------
TypeError
    When an item's text is not a str.)";

// Module state: the module itself (for PY2, read at each use) and the two
// classes whose identity the constructors test against.
pyglue::ModuleRef g_module;
// Null until make_alias_float_class fills it during module setup; is_alias_float and
// make_alias_float read it, so neither can run before that. A py::handle owns no reference, hence
// the keep_forever there.
py::handle g_alias_float;

// ---------------------------------------------------------------------------
// sizeof_fmt

py::str engineering_text_of_python_number(py::handle num) {
    // The same steps as the fast path, through the number's own operations,
    // so Decimal, Fraction and numpy scalars behave exactly as Python does.
    const py::int_ zero(0);
    const py::float_ min_decimal(korvane::core::kMinDecimal);
    // A Python float, so a Fraction turns into a float at its first division or multiplication by
    // it. Until then the number is compared and formatted as its own type.
    const py::float_ step(korvane::core::kPrefixStep);
    const py::str fixed2(".2f");
    auto format = [&](const py::object& value) {
        return py::str(pyglue::format(value, fixed2));
    };
    auto join = [](const char* sign, const py::str& text, const char* prefix) {
        return py::str(py::str(sign) + text + py::str(prefix));
    };

    // The sign is taken from the number as given, because everything after this line works on the
    // magnitude. join puts it back in front of the digits.
    const char* sign = pyglue::compare(num, zero, Py_LT) ? "-" : "";
    py::object value = pyglue::steal(PyNumber_Absolute(num.ptr()));
    // Zero leaves before any scaling. It would otherwise fail the bound test below, stay zero
    // through every multiplication and come out as "0.00n".
    if (pyglue::compare(value, zero, Py_EQ)) return py::str("0.00");

    // Magnitudes from the lower bound up are divided until they fit, smaller ones are multiplied.
    // With the bounds that kSizeofFmtDoc gives, 0.01 and 1000, a value of 0.5 stays here and is
    // written "0.50" without a prefix.
    if (pyglue::compare(value, min_decimal, Py_GE)) {
        // Each prefix is tested before the next division: 1234000 is too large for "", becomes
        // 1234, is too large for "k", becomes 1.234 and gives "1.23M". The test sees the unrounded
        // number, so 999.999 still passes it and is written "1000.00", not "1.00k".
        for (const char* prefix : {"", "k", "M"}) {
            py::object magnitude = pyglue::steal(PyNumber_Absolute(value.ptr()));
            if (pyglue::compare(magnitude, step, Py_LT)) return join(sign, format(value), prefix);
            value = pyglue::steal(PyNumber_TrueDivide(value.ptr(), step.ptr()));
        }
        // Reached after three divisions, with no upper limit: 5e12 gives "5000.00G".
        return join(sign, format(value), "G");
    }

    // The first multiplication comes before the loop because a value below the bound needs at
    // least the "m" prefix: 0.005 becomes 5 and gives "5.00m".
    value = pyglue::steal(PyNumber_Multiply(value.ptr(), step.ptr()));
    for (const char* prefix : {"m", "u"}) {
        py::object magnitude = pyglue::steal(PyNumber_Absolute(value.ptr()));
        // The comparison is strict here, unlike the one that chose the branch, so a magnitude
        // exactly on the bound moves on to the next smaller prefix.
        if (pyglue::compare(magnitude, min_decimal, Py_GT))
            return join(sign, format(value), prefix);
        value = pyglue::steal(PyNumber_Multiply(value.ptr(), step.ptr()));
    }
    // The last prefix takes whatever is left. 2e-9 has been multiplied three times by now and
    // gives "2.00n"; 1e-15 ends as 0.000001 and gives "0.00n".
    return join(sign, format(value), "n");
}

// Picks the route by exact type. Plain floats, ints and bools are converted to a C double;
// everything else, subclasses of float and int included (so also an AliasFloat), goes through
// Python operations, because a subclass may define its own comparison, arithmetic or formatting.
py::str sizeof_fmt(py::handle num) {
    if (PyFloat_CheckExact(num.ptr())) {
        return py::str(korvane::core::engineering_text(PyFloat_AS_DOUBLE(num.ptr())));
    }
    if (PyLong_CheckExact(num.ptr()) || PyBool_Check(num.ptr())) {
        // Integers below 1000 are formatted as they are; larger ones are
        // divided by 1000.0, which converts them to a double exactly as
        // PyLong_AsDouble does (OverflowError when too large).
        const double value = PyLong_AsDouble(num.ptr());
        // -1.0 is both the error mark of PyLong_AsDouble and the proper result for -1, so only a
        // pending Python error tells them apart.
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return py::str(korvane::core::engineering_text(value));
    }
    return engineering_text_of_python_number(num);
}

// ---------------------------------------------------------------------------
// HasAlias

// HasAlias's own members as created, to recognise objects whose class keeps
// them: for those the members' bodies run directly instead of through an
// attribute lookup and a call, with the same reads in the same order.
py::handle g_alias_property;
py::handle g_str_representation;
py::handle g_has_custom_alias;

// Is `name` on `self` the member `original`: found on its class, not replaced
// in its instance dictionary, and reached through plain attribute lookup?
bool keeps_member(py::handle self, py::handle name, py::handle original) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    // A class that defines `__getattribute__` or `__getattr__` has another function in this slot.
    // Its lookup may return anything, so the shortcut is refused and the caller does a real
    // attribute access.
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    // Finds the first `name` along the method resolution order, so an override in a subclass gives
    // a different object and the pointers differ. The result is a borrowed reference and must not
    // be released.
    if (_PyType_Lookup(type, name.ptr()) != original.ptr()) return false;
    if (PyObject_TypeCheck(original.ptr(), &PyProperty_Type))
        return true;  // a data descriptor wins
    // Anything but a property is treated as replaceable per object: after `x.has_custom_alias =
    // f`, the entry in the instance dictionary hides the class's method. Without a dictionary
    // there is nothing that could hide it.
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (dict == nullptr || *dict == nullptr) return true;
    PyObject* shadow = PyDict_GetItemWithError(*dict, name.ptr());
    // A null result means either that the key is absent or that the lookup failed; only the
    // pending error separates the two.
    if (shadow == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return shadow == nullptr;
}

// Stores the value text, then the alias through the `alias` property, so that a subclass with its
// own setter is respected. With None, `_alias` is not touched: a new object has none and falls
// back to its value text, while an object initialised a second time keeps the alias it had.
void has_alias_init(py::handle self, py::handle original_str_repr, py::handle alias) {
    py::setattr(self, PYGLUE_NAME("original_str_repr"), original_str_repr);
    if (!alias.is_none()) py::setattr(self, PYGLUE_NAME("alias"), alias);
}

py::object own_value_text(py::handle self) {
    return py::getattr(self, PYGLUE_NAME("original_str_repr"));
}

// self._str_representation()
py::object value_text(py::handle self) {
    if (keeps_member(self, PYGLUE_NAME("_str_representation"), g_str_representation))
        return own_value_text(self);
    return pyglue::call_method(self, PYGLUE_NAME("_str_representation"));
}

// Tests whether `_alias` exists, not whether it is truthy, so an empty string or None stored there
// is returned as it is. The fallback is worked out at each read and so follows later changes of
// the value text.
py::object alias_get(py::handle self) {
    py::object alias = pyglue::getattr_or_null(self, PYGLUE_NAME("_alias"));
    if (alias) return alias;
    return value_text(self);
}

// self.alias
py::object alias_of(py::handle self) {
    if (keeps_member(self, PYGLUE_NAME("alias"), g_alias_property)) return alias_get(self);
    return py::getattr(self, PYGLUE_NAME("alias"));
}

void alias_set(py::handle self, py::handle value) {
    py::setattr(self, PYGLUE_NAME("_alias"), value);
}

// Returns the object the comparison yields, which need not be a bool; callers in this file pass it
// through truthy. An alias equal to the value text does not count as custom: AliasFloat(2,
// alias="2.00") prints just "2.00".
py::object has_custom_alias(py::handle self) {
    py::object alias = alias_of(self);
    py::object text = value_text(self);
    return pyglue::rich_compare(alias, text, Py_NE);
}

// self.has_custom_alias()
py::object custom_alias_test(py::handle self) {
    if (keeps_member(self, PYGLUE_NAME("has_custom_alias"), g_has_custom_alias))
        return has_custom_alias(self);
    return pyglue::call_method(self, PYGLUE_NAME("has_custom_alias"));
}

// The text behind str(), and through `__str__` also behind repr(). Alias and value text are read
// again after the test, so members overridden in a subclass are called more than once for one text
// and should give the same answer each time.
py::object display_text(py::handle self) {
    if (pyglue::truthy(custom_alias_test(self))) {
        py::object alias = alias_of(self);
        py::object text = value_text(self);
        if (PyUnicode_CheckExact(alias.ptr()) && PyUnicode_CheckExact(text.ptr())) {
            // What "{} [{}]".format gives for two exact strings.
            return pyglue::steal(PyUnicode_FromFormat("%U [%U]", alias.ptr(), text.ptr()));
        }
        // Taken for aliases that are not strings, since the setter accepts any object, and for
        // subclasses of str, whose own `__format__` must be honoured.
        return py::str("{} [{}]").format(alias, text);
    }
    return value_text(self);
}

// Builds the class under ABCMeta, adds the members one by one and then records three of them for
// keeps_member. Until those handles are set, the shortcuts in value_text, alias_of and
// custom_alias_test have nothing to compare with.
py::object make_has_alias(py::module_& m) {
    py::object abc = py::module_::import("abc");
    py::dict ns;
    ns["logger"] = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
    ns["__doc__"] = py::str(kHasAliasDoc);
    py::object cls = pyglue::make_class(abc.attr("ABCMeta"), "HasAlias", py::tuple(), m, ns);

    pyglue::def_method(cls,
                       Declaration{.name = "__init__",
                                   .parameters = {"self", "original_str_repr", "alias"},
                                   .annotations = {nullptr, "str", "str | None"},
                                   .returns = "None"},
                       &has_alias_init);
    pyglue::def_property(cls, "alias", &alias_get, &alias_set, kAliasPropertyDoc, "Any");
    pyglue::def_method(cls,
                       Declaration{.name = "_str_representation",
                                   .parameters = {"self"},
                                   .doc = "Typically should be object original __str__ or __repr__",
                                   .returns = "Any"},
                       &own_value_text);
    pyglue::def_method(
        cls,
        Declaration{
            .name = "__repr__", .parameters = {"self"}, .doc = kHasAliasReprDoc, .returns = "Any"},
        [](py::handle self) {
            // Goes through the object's `__str__` instead of calling display_text, so a subclass
            // that overrides `__str__` changes repr() with it.
            static py::handle name_str = interned("__str__");
            return pyglue::call_method(self, name_str);
        });
    pyglue::def_method(cls,
                       Declaration{.name = "has_custom_alias",
                                   .parameters = {"self"},
                                   .doc = kHasCustomAliasDoc,
                                   .returns = "Any"},
                       &has_custom_alias);
    pyglue::def_method(
        cls,
        Declaration{
            .name = "__str__", .parameters = {"self"}, .doc = kHasAliasStrDoc, .returns = "Any"},
        &display_text);

    py::dict members = cls.attr("__dict__");
    // Read from the class dictionary because keeps_member compares pointers with what a type
    // lookup finds there. If a member is replaced on the class later, the pointers no longer match
    // and the ordinary attribute call is used.
    g_alias_property = pyglue::keep_forever(members["alias"]);
    g_str_representation = pyglue::keep_forever(members["_str_representation"]);
    g_has_custom_alias = pyglue::keep_forever(members["has_custom_alias"]);
    return m.attr("python_2_unicode_compatible")(cls);
}

// ---------------------------------------------------------------------------
// AliasFloat

bool is_alias_float(py::handle obj) {
    // Goes through the metaclass, so instances of subclasses count, and so do classes registered
    // with AliasFloat as an abstract base. Such a check can run Python code and fail, which the
    // negative result reports.
    const int result = PyObject_IsInstance(obj.ptr(), g_alias_float.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// For an existing AliasFloat the same object comes back, whatever `cls` is. Python then runs
// `__init__` on it if it is an instance of `cls`, so AliasFloat(x, alias="b") renames x itself for
// everyone who holds it. A new object gets its alias only in `__init__`.
py::object alias_float_new(py::handle cls, py::handle value, py::handle /*alias*/) {
    if (is_alias_float(value)) return py::reinterpret_borrow<py::object>(value);
    return pyglue::new_builtin_instance(PyFloat_Type, cls, value);
}

void alias_float_init(py::handle self, py::handle value, py::handle alias) {
    has_alias_init(self, sizeof_fmt(value), alias);
}

// AliasFloat(value) without alias, as the operators build their operands and
// results.
py::object make_alias_float(py::handle value) {
    // An operand that already is an AliasFloat is passed on as the same object, alias included;
    // this is how the right-hand side of an operation keeps its name.
    if (is_alias_float(value)) return py::reinterpret_borrow<py::object>(value);
    // Built as AliasFloat itself, even when the operator was called on an instance of a subclass.
    py::object result = pyglue::new_builtin_instance(PyFloat_Type, g_alias_float, value);
    alias_float_init(result, value, py::none());
    return result;
}

// Shared body of the six operators. For AliasFloat(1234.5, alias="load") + 2 the operand becomes
// an AliasFloat with text "2.00", `func` gives 1236.5 with text "1.24k", and the pattern "{0}+{1}"
// makes the alias "load+2.00"; the sum prints as "load+2.00 [1.24k]".
py::object alias_op(py::handle self, py::handle other, py::handle func, py::handle format_alias) {
    // An operand that float() refuses raises here. NotImplemented is not returned, so Python does
    // not go on to try the other operand's reflected method.
    py::object operand = make_alias_float(other);
    py::object result = make_alias_float(pyglue::call1(func, operand));
    // With no custom alias on either side the result gets no `_alias`, so it prints as its own
    // value text and not as a composed one. The operand is tested only when self has no custom
    // alias.
    if (pyglue::truthy(custom_alias_test(self)) || pyglue::truthy(custom_alias_test(operand))) {
        static py::handle name_format = interned("format");
        py::object format = format_alias.attr(name_format);
        py::object self_alias = alias_of(self);
        py::object other_alias = alias_of(operand);
        // float's operators return a plain float, so `result` is a new object here and naming it
        // does not rename an operand. The attribute is written directly, past the `alias` setter.
        py::setattr(result, PYGLUE_NAME("_alias"), pyglue::call2(format, self_alias, other_alias));
    }
    return result;
}

py::handle g_alias_op;  // AliasFloat.alias_op as created
// The real `super`, to tell whether the module's global of that name still refers to it.
py::handle g_builtin_super;

// The six operators: `func` is float's own method bound to self, reached
// through the module's `super`, exactly as super(AliasFloat, self).<name>.
void def_alias_operator(py::handle cls, const char* name, const char* pattern) {
    py::str method_name(name);
    py::str format_alias(pattern);
    pyglue::def_method(cls,
                       Declaration{.name = name,
                                   .parameters = {"self", "other"},
                                   .doc = kAliasFloatOperatorDoc,
                                   .returns = "AliasFloat"},
                       [method_name, format_alias](py::handle self, py::handle other) {
                           static py::handle name_super = interned("super");
                           static py::handle name_alias_op = interned("alias_op");
                           // Looked up at each call, so a `super` replaced in the module takes
                           // effect; only while it is the builtin one is the quicker
                           // super_attribute used.
                           py::object super_type = g_module.global(name_super);
                           py::object func =
                               super_type.is(g_builtin_super)
                                   ? pyglue::super_attribute(g_alias_float, self, method_name)
                                   : super_type(g_alias_float, self).attr(method_name);
                           // A subclass or an instance with its own `alias_op` must have it
                           // called, so the C++ body runs directly only when the member is
                           // unchanged.
                           if (keeps_member(self, name_alias_op, g_alias_op)) {
                               return alias_op(self, other, func, format_alias);
                           }
                           return self.attr(name_alias_op)(other, func, format_alias);
                       });
}

py::object make_alias_float_class(py::module_& m, py::handle has_alias) {
    py::object builtins = py::module_::import("builtins");
    g_builtin_super = pyglue::keep_forever(builtins.attr("super"));
    py::dict ns;
    ns["__doc__"] = py::str(kAliasFloatDoc);
    // HasAlias comes before float so that its `__str__` and `__repr__` are found first; the other
    // way round the alias would not be printed. The metaclass is taken from HasAlias, as a class
    // must have one compatible with those of its bases.
    py::object cls = pyglue::make_class(py::type::of(has_alias), "AliasFloat",
                                        py::make_tuple(has_alias, builtins.attr("float")), m, ns);
    // Has to be set before the first instance is made, because alias_float_new already tests its
    // argument against it.
    g_alias_float = pyglue::keep_forever(cls);

    // Python makes `__new__` a static method by itself only when it stands in the class body. Here
    // it is added to the finished class, so it is declared static explicitly.
    pyglue::def_static(cls,
                       Declaration{.name = "__new__",
                                   .parameters = {"cls", "value", "alias"},
                                   .defaults = {py::none()},
                                   .annotations = {nullptr, "Any", "str | None"}},
                       &alias_float_new);
    pyglue::def_method(cls,
                       Declaration{.name = "__init__",
                                   .parameters = {"self", "value", "alias"},
                                   .defaults = {py::none()},
                                   .annotations = {nullptr, "Any", "str | None"},
                                   .returns = "None"},
                       &alias_float_init);
    pyglue::def_method(cls,
                       Declaration{.name = "alias_op",
                                   .parameters = {"self", "other", "func", "format_alias"},
                                   .doc = kAliasOpDoc,
                                   .annotations = {nullptr, "Any", "Callable[[Any], Any]", "str"},
                                   .returns = "AliasFloat"},
                       &alias_op);
    g_alias_op = pyglue::keep_forever(py::dict(cls.attr("__dict__"))["alias_op"]);
    def_alias_operator(cls, "__add__", "{0}+{1}");
    // {0} stands for self in both forms, so the reflected operators swap the places: `2 - load`
    // calls load's `__rsub__` with 2, and "{1}-{0}" gives "2.00-load".
    def_alias_operator(cls, "__radd__", "{1}+{0}");
    def_alias_operator(cls, "__sub__", "{0}-{1}");
    def_alias_operator(cls, "__rsub__", "{1}-{0}");
    def_alias_operator(cls, "__mul__", "{0}*{1}");
    // Operators not defined here, such as division, are float's own and return a plain float
    // without an alias.
    def_alias_operator(cls, "__rmul__", "{1}*{0}");
    return cls;
}

// ---------------------------------------------------------------------------
// AliasTuple

py::object alias_tuple_new(py::handle cls, py::handle value,
                           pyglue::ExtraArguments& /*for __init__*/) {
    // tp_new is called directly further down and relies on `cls` being a tuple type. For anything
    // else tuple's own `__new__` is called through Python, which raises the usual TypeError.
    if (!PyType_Check(cls.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), &PyTuple_Type)) {
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyTuple_Type))
            .attr("__new__")(cls, value);
    }
    // tp_new expects the call's positional arguments as a tuple, so `value` is wrapped as the only
    // one. Passed bare, its items would be taken for separate arguments.
    py::tuple args = py::make_tuple(value);
    return pyglue::steal(
        PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), args.ptr(), nullptr));
}

// Joins the items' value texts, leaving their aliases out: AliasFloat(1, alias="a") adds "1.00". A
// single item gives "(1.00)", without the comma Python writes, and an empty input gives "()".
py::str create_original_child_str(py::handle /*self*/, py::handle input_tuple) {
    py::list texts;
    for (py::handle item : input_tuple) {
        try {
            texts.append(pyglue::call_method(item, PYGLUE_NAME("_str_representation")));
        } catch (py::error_already_set& error) {
            // Only a missing attribute leads to str(item); other errors go to the caller. An
            // AttributeError raised inside the item's own method is caught in the same way.
            if (!error.matches(PyExc_AttributeError)) throw;
            texts.append(py::str(item));
        }
    }
    py::str joined = py::str(", ").attr("join")(texts);
    py::str closed = py::str(joined + py::str(")"));
    // Blanks and commas at the front of the joined text are dropped, also when they come from an
    // item: the texts "" and "x" join to ", x" and end as "(x)".
    return py::str(py::str("(") + closed.attr("lstrip")(" ,"));
}

void alias_tuple_init(py::handle self, py::handle value, py::handle alias,
                      py::handle child_original_str) {
    static py::handle name_child_text = interned("create_original_child_str");
    py::object text;
    if (pyglue::truthy(child_original_str)) {
        // Called through self, so a subclass can supply its own way of building the text.
        text = self.attr(name_child_text)(value);
    } else if (pyglue::truthy(g_module.attr("PY2"))) {
        text = g_module.attr("str")(pyglue::call_method(value, interned("__str__")),
                                    py::arg("encoding") = "UTF-8");
    } else {
        // Uses `value`, not self: str(self) would need the value text that is only being made
        // here. The text therefore keeps the form of the argument, and AliasTuple([1, 2]) prints
        // as "[1, 2]".
        text = g_module.attr("str")(value);
    }
    has_alias_init(self, text, alias);
}

py::object make_alias_tuple_class(py::module_& m, py::handle has_alias) {
    py::object builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__doc__"] = py::str(kAliasTupleDoc);
    py::object cls = pyglue::make_class(py::type::of(has_alias), "AliasTuple",
                                        py::make_tuple(has_alias, builtins.attr("tuple")), m, ns);
    const py::object none = py::none();
    pyglue::def_static(cls,
                       Declaration{.name = "__new__",
                                   .parameters = {"cls", "value"},
                                   .var_kwargs = true,
                                   .annotations = {nullptr, "Iterable[Any]", "Any"}},
                       &alias_tuple_new);
    pyglue::def_method(cls,
                       Declaration{.name = "__init__",
                                   .parameters = {"self", "value", "alias", "child_original_str"},
                                   .defaults = {none, py::bool_(false)},
                                   .annotations = {nullptr, "Iterable[Any]", "str | None", "bool"},
                                   .returns = "None"},
                       &alias_tuple_init);
    pyglue::def_method(cls,
                       Declaration{.name = "create_original_child_str",
                                   .parameters = {"self", "input_tuple"},
                                   .doc = kChildTextDoc,
                                   .annotations = {nullptr, "Iterable[Any]"},
                                   .returns = "str"},
                       &create_original_child_str);
    return cls;
}

}  // namespace

PYBIND11_MODULE(alias, m) {
    py::options options;
    // Keeps pybind11 from putting its generated signature lines into the docstrings. The setting
    // ends with `options`, at the end of this function.
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    // Set before any class exists, because the operators and AliasTuple's constructor read
    // `super`, `str` and `PY2` from the module when they run.
    g_module = m;

    // These names must be in the module before the classes are built: make_has_alias fetches this
    // decorator from it.
    pyglue::import_from(m, "future.utils", "python_2_unicode_compatible");
    pyglue::import_from(m, "builtins", "super");
    pyglue::import_from(m, "builtins", "str");
    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    pyglue::import_from(m, "future.utils", "with_metaclass");
    pyglue::import_module(m, "abc");
    pyglue::import_module(m, "logging");
    pyglue::import_from(m, "korvane.utils", "PY2");

    pyglue::def_function(m,
                         Declaration{.name = "sizeof_fmt",
                                     .parameters = {"num"},
                                     .doc = kSizeofFmtDoc,
                                     .annotations = {"float"},
                                     .returns = "str"},
                         &sizeof_fmt);
    // HasAlias has to come first, since the other two take it as a base and use its metaclass.
    py::object has_alias = make_has_alias(m);
    m.attr("HasAlias") = has_alias;
    m.attr("AliasFloat") = make_alias_float_class(m, has_alias);
    m.attr("AliasTuple") = make_alias_tuple_class(m, has_alias);
}
