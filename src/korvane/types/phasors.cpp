// korvane.types.phasors: Phasor, a complex number with an alias shown in polar
// form in degrees, and Phasors3ph, a three-phase set of phasors with its
// symmetrical components.
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <string>

#include "core/engineering.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;
using pyglue::interned;

namespace {

constexpr const char* kPhasorDoc =
    R"( Class implement Phasors, which subclass complex numbers but adds:
        - alias functionality
        - methods to easily get angle and magnitude
        - a nicer string representation in terms of magnitude and angle

    Parameters
    ----------
    number : complex
        Complex number.
    mag : float
        Magnitude, used when `number` is not given.
    angle : float
        Angle in degrees, used when `number` is not given.
    alias : str
        Custom alias string.

    Raises
    ------
    ValueError
        When neither `number` nor `mag` and `angle` are given.

    Returns
    -------
    complex
        A complex number (a subclass of it).

    Examples
    --------
    >>> p = Phasor(1)
    >>> print(p.mag, p.angle, p)
    1.0 0.0 1.00 ∠ 0.00°
    >>> p = Phasor(1j, alias="a")
    >>> print(p.mag, p.angle, p)
    1.0 90.0 a [1.00 ∠ 90.00°]
    >>> print(Phasor(mag=10, angle=90))
    10.00 ∠ 90.00°
)";

constexpr const char* kPhasors3phDoc =
    R"(Three-phase quantity: a tuple subclass of AliasTuple holding the phase A, B
and C phasors. A set built from abc phasors computes its symmetrical
components; one built from v012 components computes its abc phasors.

    Parameters
    ----------
    phasor1, phasor2, phasor3 : Phasor or complex
        Phases A, B and C, or, with `symmetrical_components`, the zero-,
        positive- and negative-sequence components.
    symmetrical_components : bool, default False
        Whether the three phasors are the v012 components.
    alias : str, optional
        Alias of the set.

    Examples
    --------
    From the abc phasors:

    >>> Va = Phasor(mag=5, angle=53)
    >>> Vb = Phasor(mag=7, angle=-164)
    >>> Vc = Phasor(mag=7, angle=105)
    >>> grid = Phasors3ph(Va, Vb, Vc, alias="Crazy Grid")
    >>> print(grid)
    Crazy Grid [(A [5.00 ∠ 53.00°], B [7.00 ∠ -164.00°], C [7.00 ∠ 105.00°])]
    >>> print(grid.s0, grid.s1, grid.s2)
    >>> print(grid.s012)
    >>> print(grid.a, grid.b, grid.c)
    >>> print(grid.pos_seq, grid.neg_seq, grid.zero_seq)

    From the v012 components:

    >>> grid = Phasors3ph(0, Phasor(mag=230, angle=0), 0, symmetrical_components=True)
    >>> print(grid)
    >>> print(grid.s012)
    >>> print(grid.a, grid.b, grid.c)

    Raises
    ------
    TypeError
        When a phase is missing, or cannot be made a Phasor.
    ValueError
        When a symmetrical-components transformation does not give three
        values.
)";

constexpr const char* kPolarTextDoc =
    R"(Polar text of the value: the magnitude and the angle in degrees, each
through sizeof_fmt of the alias module ("5.00 ∠ 53.00°").)";

constexpr const char* kPhasorOperatorDoc =
    R"(The complex operation through the companion's generic_op, which
gives a Phasor whose alias composes the operands' aliases.)";

constexpr const char* kMissingValue = "Phasor needs at least a complex number or a mag/angle pair";

// Functions here read Phasor, np, aliasmod, transformations and generic_op from this module on
// each call, so a name rebound in the module takes effect at once. It must be set before any of
// them runs.
pyglue::ModuleRef g_module;
// The class built by make_phasor_class, kept for the exact-type test. Construction and the
// operators look up the module's Phasor name instead.
py::handle g_phasor;
py::handle g_sizeof_fmt;  // the alias module's formatter as loaded
py::handle g_super;       // the built-in super

// True for Phasor itself and false for a subclass. phasor_text needs the difference because a
// subclass may override mag or angle.
bool is_exact_phasor(py::handle obj) {
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(g_phasor.ptr());
}

// ---------------------------------------------------------------------------
// Phasor construction

// A plain int or float as a double, when the interpreter's own arithmetic on
// it is plain double arithmetic.
bool plain_double(py::handle value, double& out) {
    // The exact check turns away float subclasses such as numpy.float64, whose operators need not
    // be those of a plain float. The caller then takes the general path.
    if (PyFloat_CheckExact(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    // bool is a subclass of int, so True and False fail this check too.
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        const long long integer = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // -1 is both a legal value and the error return, so only a pending exception tells them
        // apart.
        if (integer == -1 && PyErr_Occurred()) throw py::error_already_set();
        constexpr long long kExact = 1LL << 53;  // converts to a double without rounding
        // 2^53 + 1 = 9007199254740993 would round to 9007199254740992 as a double. Such integers
        // are refused here and left to Python's own arithmetic.
        if (overflow != 0 || integer > kExact || integer < -kExact) return false;
        out = static_cast<double>(integer);
        return true;
    }
    return false;
}

// mag·cos(θ) + (1j·mag)·sin(θ), θ = (angle·π)/180, with numpy's cos, sin, pi.
py::object polar_value(py::handle mag, py::handle angle) {
    py::object np = g_module.global(PYGLUE_NAME("np"));
    static py::handle name_pi = interned("pi");
    static py::handle name_cos = interned("cos");
    static py::handle name_sin = interned("sin");
    py::object pi = np.attr(name_pi);
    double mag_value = 0.0;
    double angle_value = 0.0;
    // The direct path needs pi, mag and angle all to be plain numbers. If one of them is not,
    // nothing has been computed yet and the general expression below does the whole job.
    if (PyFloat_CheckExact(pi.ptr()) && plain_double(mag, mag_value) &&
        plain_double(angle, angle_value)) {
        // The product comes before the division, as in the general path. Regrouping it as angle *
        // (pi / 180) can change the last bit of the result.
        const double theta = (angle_value * PyFloat_AS_DOUBLE(pi.ptr())) / 180.0;
        py::float_ theta_object(theta);
        // Only the surrounding arithmetic is done in C++. The cosine and sine still come from
        // numpy, so both paths share its rounding. For mag=10, angle=90, theta is about 1.5708,
        // the cosine about 6.1e-17 and the sine 1, which gives roughly 6.1e-16+10j.
        py::object cos_value = pyglue::call1(np.attr(name_cos), theta_object);
        py::object sin_value = pyglue::call1(np.attr(name_sin), theta_object);
        // numpy.float64 derives from float, so numpy's usual scalar results pass this test. Any
        // other result type falls through to the general path.
        if (PyFloat_Check(cos_value.ptr()) && PyFloat_Check(sin_value.ptr())) {
            // The same double operations, signed zeros included, as the
            // expression gives through numpy scalars and complex numbers:
            // float64 product, complex products (1j·mag, then ·sin), and a
            // complex128 sum with the float64 widened to (x, 0).
            const double c = PyFloat_AS_DOUBLE(cos_value.ptr());
            const double s = PyFloat_AS_DOUBLE(sin_value.ptr());
            const double real_term = mag_value * c;
            // The products with zero look redundant but are not. A negative mag makes this term
            // -0.0 and an infinite mag makes it NaN, and both carry on into the real part.
            // Simplifying these lines would make the two paths disagree.
            const double jm_real = 0.0 * mag_value - 1.0 * 0.0;
            const double jm_imag = 0.0 * 0.0 + 1.0 * mag_value;
            const double t_real = jm_real * s - jm_imag * 0.0;
            const double t_imag = jm_real * 0.0 + jm_imag * s;
            // Adding 0.0 to the imaginary term is also deliberate, since it turns -0.0 into 0.0,
            // just as the complex sum does.
            return pyglue::steal(PyComplex_FromDoubles(real_term + t_real, 0.0 + t_imag));
        }
    }
    // General path for numpy scalars, integers beyond 2^53 and other operand types. Each step goes
    // through the operands' own operators, so unsuitable types raise the errors Python itself
    // would raise.
    py::object theta = (py::reinterpret_borrow<py::object>(angle) * pi) / py::int_(180);
    py::object unit = pyglue::steal(PyComplex_FromDoubles(0.0, 1.0));
    py::object real_part = py::reinterpret_borrow<py::object>(mag) * np.attr(name_cos)(theta);
    py::object imag_part =
        (unit * py::reinterpret_borrow<py::object>(mag)) * np.attr(name_sin)(theta);
    return real_part + imag_part;
}

// The value has to be fixed here because a complex number is immutable and __init__ comes too late
// to change it. The alias is accepted only because Python passes the same arguments to __new__ and
// __init__; phasor_init is the one that uses it.
py::object phasor_new(py::handle cls, py::handle number, py::handle mag, py::handle angle,
                      py::handle /*alias*/) {
    // An existing Phasor comes back as the same object, not as a copy. With Python's usual class
    // call, __init__ then runs on it again if it is an instance of cls, so an alias given here is
    // written to the object the caller already holds.
    if (pyglue::is_instance(number, g_module.global(PYGLUE_NAME("Phasor")))) {
        return py::reinterpret_borrow<py::object>(number);
    }
    // A given number takes precedence, and mag and angle are then ignored. The test is for None
    // rather than for truth, so Phasor(0) is a valid zero phasor, while mag without angle raises
    // ValueError.
    if (number.is_none()) {
        if (mag.is_none() || angle.is_none()) throw py::value_error(kMissingValue);
        return pyglue::new_builtin_instance(PyComplex_Type, cls, polar_value(mag, angle));
    }
    return pyglue::new_builtin_instance(PyComplex_Type, cls, number);
}

// The built-in text of a plain complex number of the same value.
py::object plain_complex_text(py::handle self) {
    const Py_complex value = PyComplex_AsCComplex(self.ptr());
    // A real part of -1.0 is legal as well as being the error marker, so the pending exception
    // decides.
    if (value.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // Converting a fresh plain complex keeps any __str__ of the Phasor class out of the result.
    // For 1j the text is "1j", not the polar form.
    return py::str(pyglue::steal(PyComplex_FromCComplex(value)));
}

// Works from self rather than from the arguments, since __new__ has already settled the value. An
// alias of None writes nothing, so running this again on an existing Phasor without an alias
// leaves its present one in place.
void phasor_init(py::handle self, py::handle /*number*/, py::handle /*mag*/, py::handle /*angle*/,
                 py::handle alias) {
    static py::handle name_text = interned("original_str_repr");
    py::setattr(self, name_text, plain_complex_text(self));
    if (!alias.is_none()) py::setattr(self, PYGLUE_NAME("alias"), alias);
}

// ---------------------------------------------------------------------------
// Magnitude, angle and polar text

py::object phasor_angle(py::handle self) {
    // Goes through the module's np, so the property follows numpy's own angle. phasor_text uses
    // angle_degrees instead for exact Phasors and skips this call.
    static py::handle name_angle = interned("angle");
    py::object np = g_module.global(PYGLUE_NAME("np"));
    return np.attr(name_angle)(self, py::arg("deg") = true);
}

// The absolute value of a complex number is a float: for 3+4j it is 5.0.
py::object phasor_mag(py::handle self) { return pyglue::steal(PyNumber_Absolute(self.ptr())); }

// aliasmod.sizeof_fmt(number), looked up now; the alias module's own
// formatter is run directly for floats.
py::object engineering_text_of(py::handle formatter, py::handle number) {
    // The shortcut holds only while sizeof_fmt is still the object captured at import. If it has
    // been replaced, or the number is not a float, the Python callable runs and decides the text.
    if (formatter.is(g_sizeof_fmt) && PyFloat_Check(number.ptr())) {
        return py::str(korvane::core::engineering_text(PyFloat_AS_DOUBLE(number.ptr())));
    }
    return pyglue::call1(formatter, number);
}

// Angle in degrees as np.angle computes it for a plain complex value:
// arctan2(imag, real), then times 180/pi.
double angle_degrees(py::handle self) {
    const Py_complex value = PyComplex_AsCComplex(self.ptr());
    if (value.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // The constant is grouped in parentheses because multiplying by pi's reciprocal in another
    // order can round differently. 1j gives atan2(1, 0) = pi/2 and so 90. The sign of a zero
    // imaginary part counts: -1 with +0.0 gives 180, with -0.0 it gives -180.
    return std::atan2(value.imag, value.real) * (180.0 / M_PI);
}

// Joins the formatted magnitude and angle. An exact Phasor is measured directly, while a subclass
// is asked through its mag and angle attributes so that its overrides show in the text.
py::object phasor_text(py::handle self) {
    static py::handle name_sizeof_fmt = interned("sizeof_fmt");
    static py::handle name_mag = interned("mag");
    static py::handle name_angle = interned("angle");
    py::object formatter = g_module.global(PYGLUE_NAME("aliasmod")).attr(name_sizeof_fmt);
    const bool exact = is_exact_phasor(self);
    py::object mag = exact ? phasor_mag(self) : self.attr(name_mag);
    py::object angle = exact ? py::float_(angle_degrees(self)) : self.attr(name_angle);
    py::object mag_text = engineering_text_of(formatter, mag);
    py::object angle_text = engineering_text_of(formatter, angle);
    // PyUnicode_FromFormat's %U accepts only string objects. A replaced formatter may return
    // something else, and that case goes to str.format below, which takes any object.
    if (PyUnicode_CheckExact(mag_text.ptr()) && PyUnicode_CheckExact(angle_text.ptr())) {
        // The references are released on purpose, so the two strings live as long as the process
        // and no static destructor touches Python objects after the interpreter has shut down.
        static py::handle angle_sign = py::str(" \u2220 ").release();
        static py::handle degree_sign = py::str("\u00b0").release();
        return pyglue::steal(PyUnicode_FromFormat("%U%U%U%U", mag_text.ptr(), angle_sign.ptr(),
                                                  angle_text.ptr(), degree_sign.ptr()));
    }
    return py::str("{} \u2220 {}\u00b0").format(mag_text, angle_text);
}

// ---------------------------------------------------------------------------
// Operators, each one call of the companion generic_op

void def_phasor_operator(py::handle cls, const char* name, const char* pattern) {
    // Both strings are made once per operator and held by the lambda that captures them, so a call
    // does not build them again.
    py::str method_name(name);
    py::str format_alias(pattern);
    pyglue::def_method(
        cls,
        Declaration{.name = name,
                    .parameters = {"self", "other"},
                    .doc = kPhasorOperatorDoc,
                    .annotations = {nullptr, "Any"},
                    .returns = "Any"},
        [method_name, format_alias](py::handle self, py::handle other) {
            static py::handle name_generic_op = interned("generic_op");
            static py::handle name_super = interned("_super");
            static py::handle name_format_alias = interned("format_alias");
            // The names tuple for the keyword part of the call below, made once and never freed.
            static py::handle keywords = py::make_tuple(name_format_alias).release();
            py::object generic_op = g_module.global(name_generic_op);
            py::object super_type = g_module.global(name_super);
            py::object phasor = g_module.global(PYGLUE_NAME("Phasor"));
            // The lookup starts after Phasor in the method resolution order and so finds the
            // inherited operation. Taking the method from self would find this wrapper again and
            // recurse. While _super is still the built-in super, the attribute is fetched without
            // calling it; a replacement is called as Python code would call it.
            py::object func = super_type.is(g_super)
                                  ? pyglue::super_attribute(phasor, self, method_name)
                                  : super_type(phasor, self).attr(method_name);
            // The count of 3 covers the positional arguments only. The fourth entry pairs with the
            // keyword name, so the call reads generic_op(self, other, func, format_alias=pattern).
            PyObject* args[] = {self.ptr(), other.ptr(), func.ptr(), format_alias.ptr()};
            return pyglue::call_vector(generic_op, args, 3, keywords);
        });
}

py::object make_phasor_class(py::module_& m) {
    // The module must already have aliasmod as an attribute when this runs.
    py::object has_alias = m.attr("aliasmod").attr("HasAlias");
    py::object builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__doc__"] = py::str(kPhasorDoc);
    // The metaclass is taken from HasAlias, because a class's metaclass must be compatible with
    // those of its bases. HasAlias stands before complex, so its methods win where both define
    // one.
    py::object cls = pyglue::make_class(py::type::of(has_alias), "Phasor",
                                        py::make_tuple(has_alias, builtins.attr("complex")), m, ns);
    g_phasor = pyglue::keep_forever(cls);

    const py::object none = py::none();
    // The four defaults belong to the last four parameters, and cls has none. The list must match
    // the one for __init__, since Python hands both the same arguments.
    pyglue::def_static(cls,
                       Declaration{.name = "__new__",
                                   .parameters = {"cls", "number", "mag", "angle", "alias"},
                                   .defaults = {none, none, none, none},
                                   .annotations = {nullptr, "complex | None", "float | None",
                                                   "float | None", "str | None"}},
                       &phasor_new);
    pyglue::def_method(cls,
                       Declaration{.name = "__init__",
                                   .parameters = {"self", "number", "mag", "angle", "alias"},
                                   .defaults = {none, none, none, none},
                                   .annotations = {nullptr, "complex | None", "float | None",
                                                   "float | None", "str | None"},
                                   .returns = "None"},
                       &phasor_init);
    pyglue::def_property_readonly(cls, "angle", &phasor_angle, " Phasor angle, in degrees ",
                                  "float");
    pyglue::def_property_readonly(cls, "mag", &phasor_mag, " Phasor magnitude ", "float");
    pyglue::def_method(cls,
                       Declaration{.name = "_str_representation",
                                   .parameters = {"self"},
                                   .doc = kPolarTextDoc,
                                   .returns = "str"},
                       &phasor_text);
    // In the patterns {0} stands for self and {1} for other. The reflected forms swap them to keep
    // the written order: 5 - p calls p.__rsub__(5), and "{1}-{0}" puts the 5 first.
    def_phasor_operator(cls, "__add__", "{0}+{1}");
    def_phasor_operator(cls, "__radd__", "{1}+{0}");
    def_phasor_operator(cls, "__sub__", "{0}-{1}");
    def_phasor_operator(cls, "__rsub__", "{1}-{0}");
    // Aliases are put in as text, so the parentheses keep a compound one together: "a+b" times "c"
    // reads (a+b)*(c) rather than a+b*c.
    def_phasor_operator(cls, "__mul__", "({0})*({1})");
    def_phasor_operator(cls, "__rmul__", "({1})*({0})");
    pyglue::def_method(cls,
                       Declaration{.name = "__div__",
                                   .parameters = {"self", "other"},
                                   .doc = "Python 2 division: self.__truediv__(other).",
                                   .annotations = {nullptr, "Any"},
                                   .returns = "Any"},
                       [](py::handle self, py::handle other) {
                           static py::handle name_truediv = interned("__truediv__");
                           // Looked up on self at call time, so a subclass that overrides
                           // __truediv__ changes __div__ as well.
                           return self.attr(name_truediv)(other);
                       });
    def_phasor_operator(cls, "__truediv__", "({0})/({1})");
    def_phasor_operator(cls, "__rtruediv__", "({1})/({0})");
    def_phasor_operator(cls, "__pow__", "({0})^({1})");
    return cls;
}

// ---------------------------------------------------------------------------
// Phasors3ph

py::object to_phasor(py::handle value) {
    // A value that is already a Phasor comes back as the same object. Labels written to the result
    // therefore show on the caller's own phasor.
    return pyglue::call1(g_module.global(PYGLUE_NAME("Phasor")), value);
}

py::object transformation(const char* name) {
    return g_module.global(PYGLUE_NAME("transformations")).attr(name);
}

py::object alias_tuple_class() {
    return g_module.global(PYGLUE_NAME("aliasmod")).attr(PYGLUE_NAME("AliasTuple"));
}

bool has_custom_alias(py::handle obj) {
    return pyglue::truthy(pyglue::call_method(obj, PYGLUE_NAME("has_custom_alias")));
}

// a, b, c = value, with the interpreter's errors.
std::array<py::object, 3> unpack_three(py::handle value) {
    // Stands in for Python's three-name unpacking, which has no direct C API call. It takes any
    // iterable and insists on exactly three items.
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        // Only a TypeError is reworded to match the unpacking message; an error of another kind
        // raised by the object's own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(iterator);
    std::array<py::object, 3> items;
    for (int i = 0; i < 3; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (item == nullptr) {
            // A null item means either the end of the iterator or a failure inside it, so the
            // pending exception is checked first. With two values the loop stops at i = 2 and
            // reports "expected 3, got 2".
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    // A fourth item is requested only to detect surplus values. This request can fail as well,
    // which the check after it catches.
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

// The phases must be settled here because a tuple's items cannot change later. With
// symmetrical_components the arguments are sequence components and are first transformed to
// phases; otherwise they are the phases themselves.
py::object phasors3ph_new(py::handle cls, py::handle phasor1, py::handle phasor2,
                          py::handle phasor3, py::handle symmetrical_components, py::handle alias) {
    py::object abc;
    if (pyglue::truthy(symmetrical_components)) {
        py::object s0 = to_phasor(phasor1);
        py::object s1 = to_phasor(phasor2);
        py::object s2 = to_phasor(phasor3);
        abc = transformation("inv_symmetrical_components")(s0, s1, s2);
    } else {
        abc = py::make_tuple(phasor1, phasor2, phasor3);
    }
    // Every conversion comes before any label is written.
    std::array<py::object, 3> phases;
    // Conversion can hand back the caller's own phasors. If labelling were mixed in, a failure on
    // the third phase would leave the first two already renamed.
    for (int i = 0; i < 3; ++i) phases[i] = to_phasor(abc[py::int_(i)]);
    const char* labels[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        // A phasor with an alias of its own keeps it; the others are named by position.
        if (!has_custom_alias(phases[i]))
            py::setattr(phases[i], PYGLUE_NAME("alias"), py::str(labels[i]));
    }
    py::object items = py::make_tuple(phases[0], phases[1], phases[2]);
    // Calling the base __new__ with cls makes the result an instance of the requested class rather
    // than a bare AliasTuple.
    return alias_tuple_class().attr("__new__")(cls, items, py::arg("alias") = alias);
}

// Receives the original arguments again, not the phases that __new__ worked out. The phases are
// therefore read from self, and the arguments are used only when they are the sequence components.
// The steps depend on each other: phases, components, their labels, then the tuples named after
// those labels.
void phasors3ph_init(py::handle self, py::handle phasor1, py::handle phasor2, py::handle phasor3,
                     py::handle symmetrical_components, py::handle alias) {
    py::object alias_tuple = alias_tuple_class();
    // A plain tuple of the items (py::tuple would keep the subclass instance).
    alias_tuple.attr("__init__")(self, pyglue::steal(PySequence_Tuple(self.ptr())), alias);
    py::setattr(self, "a", self[py::int_(0)]);
    py::setattr(self, "b", self[py::int_(1)]);
    py::setattr(self, "c", self[py::int_(2)]);

    const bool v012 = pyglue::truthy(symmetrical_components);
    if (v012) {
        // Components given as plain numbers become new Phasors here, separate from those made in
        // __new__. Components given as Phasors are the caller's own objects.
        py::setattr(self, "s0", to_phasor(phasor1));
        py::setattr(self, "s1", to_phasor(phasor2));
        py::setattr(self, "s2", to_phasor(phasor3));
    } else {
        // The transformation result is unpacked strictly, so a result without exactly three values
        // raises before s0, s1 or s2 is set.
        auto components = unpack_three(transformation("symmetrical_components")(
            self.attr("a"), self.attr("b"), self.attr("c")));
        py::setattr(self, "s0", components[0]);
        py::setattr(self, "s1", components[1]);
        py::setattr(self, "s2", components[2]);
    }

    const char* sequences[] = {"s0", "s1", "s2"};
    const char* labels[] = {"Zero seq.", "Positive seq.", "Negative seq."};
    for (int i = 0; i < 3; ++i) {
        py::object component = self.attr(sequences[i]);
        // Components computed here get the fixed label whatever alias they carry. Components
        // supplied by the caller are relabelled only if they have no custom alias.
        if (!v012 || !has_custom_alias(component)) {
            py::setattr(component, PYGLUE_NAME("alias"), py::str(labels[i]));
        }
    }

    py::object s0 = self.attr("s0");
    py::object s1 = self.attr("s1");
    py::object s2 = self.attr("s2");
    py::setattr(
        self, "s012",
        alias_tuple(py::make_tuple(s0, s1, s2), py::arg("alias") = py::str("{}").format(alias)));

    // The results are matched by position: zero, positive, negative. sets and sequences must keep
    // that same order, because the loops below pair them by index.
    auto per_phase = unpack_three(transformation("complete_symmetrical_components")(s0, s1, s2));
    const char* sets[] = {"zero_seq", "pos_seq", "neg_seq"};
    for (int i = 0; i < 3; ++i) py::setattr(self, sets[i], per_phase[i]);
    for (int i = 0; i < 3; ++i) {
        py::object component_alias = self.attr(sequences[i]).attr(PYGLUE_NAME("alias"));
        // Joins the component's alias and the set's alias. For computed components and the alias
        // "Crazy Grid", i = 1 gives "Positive seq. Crazy Grid". This is why the labels must be
        // written before this loop.
        py::object set_alias = py::str("{} {}").format(component_alias, alias);
        py::setattr(self, sets[i], alias_tuple(self.attr(sets[i]), py::arg("alias") = set_alias));
    }
}

py::object make_phasors3ph_class(py::module_& m) {
    py::object alias_tuple = m.attr("aliasmod").attr(PYGLUE_NAME("AliasTuple"));
    py::dict ns;
    ns["__doc__"] = py::str(kPhasors3phDoc);
    // As with Phasor, the metaclass comes from the base class so that the two are compatible.
    py::object cls = pyglue::make_class(py::type::of(alias_tuple), "Phasors3ph",
                                        py::make_tuple(alias_tuple), m, ns);
    const py::object none = py::none();
    const py::object no = py::bool_(false);
    // Only symmetrical_components and alias have defaults, so leaving out a phase raises
    // TypeError.
    pyglue::def_static(cls,
                       Declaration{.name = "__new__",
                                   .parameters = {"cls", "phasor1", "phasor2", "phasor3",
                                                  "symmetrical_components", "alias"},
                                   .defaults = {no, none},
                                   .annotations = {nullptr, "complex", "complex", "complex", "bool",
                                                   "str | None"}},
                       &phasors3ph_new);
    pyglue::def_method(
        cls,
        Declaration{.name = "__init__",
                    .parameters = {"self", "phasor1", "phasor2", "phasor3",
                                   "symmetrical_components", "alias"},
                    .defaults = {no, none},
                    .annotations = {nullptr, "complex", "complex", "complex", "bool", "str | None"},
                    .returns = "None"},
        &phasors3ph_init);
    return cls;
}

}  // namespace

PYBIND11_MODULE(phasors, m) {
    py::options options;
    options.disable_function_signatures();
    // Set first, because everything defined above reaches its names through it.
    g_module = m;

    py::object super_type = py::module_::import("builtins").attr("super");
    g_super = pyglue::keep_forever(super_type);
    // Stored twice on purpose: the operators compare this module attribute with g_super to see
    // whether it has been replaced.
    m.attr("_super") = super_type;
    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    m.attr("np") = py::module_::import("numpy");
    py::object aliasmod = py::module_::import("korvane.types.alias");
    // Both class builders read this attribute from the module, so it must be assigned before they
    // are called.
    m.attr("aliasmod") = aliasmod;
    // Remembers the formatter as it is at import, for the identity test in engineering_text_of.
    g_sizeof_fmt = pyglue::keep_forever(aliasmod.attr("sizeof_fmt"));
    pyglue::import_from(m, "korvane.utils", "generic_op");
    m.attr("transformations") = py::module_::import("korvane.test.transformations");
    // More than an export: construction, the operators and to_phasor find the class under this
    // name when they are called.
    m.attr("Phasor") = make_phasor_class(m);
    m.attr("Phasors3ph") = make_phasors3ph_class(m);
}
