"""Signatures, docstrings, stubs, argument errors and exception kinds of the
compiled modules."""
import ast
import importlib
import importlib.machinery
import importlib.util
import inspect
import os
import pydoc

import pandas as pd
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_stubgen():
    loader = importlib.machinery.SourceFileLoader("stubgen", os.path.join(ROOT, "scripts", "stubgen"))
    spec = importlib.util.spec_from_loader("stubgen", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


stubgen = load_stubgen()
COMPILED = stubgen.compiled_modules()

# Callables whose interface is to have no docstring at all.
NO_DOCSTRING = {
    ("korvane.env_api.stub", "ClientAPIStub"),
    ("korvane.utilities.func", "identity"),
    ("korvane.utilities.singleton", "unregister_instance"),
}


def public_callables():
    """(id, module name, qualified name, object, needs a docstring) for every
    public function, class and method that a compiled module defines."""
    found = []
    for name in COMPILED:
        module = importlib.import_module(name)
        for attribute, value in vars(module).items():
            if attribute.startswith("_") or getattr(value, "__module__", None) != name:
                continue
            if isinstance(value, type):
                found.append((name, attribute, value, True))
                for member, raw in vars(value).items():
                    if member.startswith("_") and member not in ("__new__", "__init__"):
                        continue
                    if isinstance(raw, (staticmethod, classmethod)):
                        raw = raw.__func__
                    if isinstance(raw, property):
                        continue
                    if callable(raw):
                        found.append((name, f"{attribute}.{member}", raw, not member.startswith("_")))
            elif callable(value):
                found.append((name, attribute, value, True))
    return [
        pytest.param(module, qualname, obj, documented, id=f"{module.rsplit('.', 1)[1]}.{qualname}")
        for module, qualname, obj, documented in found
    ]


def stub_functions(module_name):
    """{qualified name: ast function node} of the module's committed stub."""
    with open(stubgen.stub_path(module_name), encoding="utf-8") as stub:
        tree = ast.parse(stub.read())
    functions = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef):
            functions[node.name] = node
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    functions.setdefault(f"{node.name}.{member.name}", member)
    return functions


def stub_parameters(node):
    arguments = node.args
    names = [a.arg for a in arguments.posonlyargs + arguments.args]
    if arguments.vararg:
        names.append("*" + arguments.vararg.arg)
    names += [a.arg for a in arguments.kwonlyargs]
    if arguments.kwarg:
        names.append("**" + arguments.kwarg.arg)
    return names


def runtime_parameters(signature):
    prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [prefix.get(p.kind, "") + p.name for p in signature.parameters.values()]


def test_every_compiled_module_is_found_and_has_a_stub():
    assert {"korvane.types.alias", "korvane.types.durspan", "korvane.types.phasors",
            "korvane.test.ranges", "korvane.utils.plotting"} <= set(COMPILED)
    for name in COMPILED:
        assert os.path.exists(stubgen.stub_path(name)), name
    assert os.path.exists(os.path.join(ROOT, "src", "korvane", "py.typed"))


@pytest.mark.parametrize("module, qualname, obj, documented", public_callables())
def test_public_callable_has_signature_docstring_and_stub(module, qualname, obj, documented):
    signature = inspect.signature(obj)
    if (module, qualname) in NO_DOCSTRING:
        assert obj.__doc__ is None
    elif documented:
        assert obj.__doc__ and obj.__doc__.strip()
        assert not obj.__doc__.startswith(obj.__name__ + "("), "signature text leaked into __doc__"
    if isinstance(obj, type):
        return
    node = stub_functions(module)[qualname]
    assert stub_parameters(node) == runtime_parameters(signature)
    text = pydoc.render_doc(obj)
    assert "PyCapsule" not in text and str(signature).strip("()") in text


@pytest.mark.parametrize("call, message", [
    (lambda: __import__("korvane.types.phasors").types.phasors.Phasors3ph(1, 2),
     "Phasors3ph.__new__() missing required argument 'phasor3'"),
    (lambda: __import__("korvane.types.alias").types.alias.AliasTuple(),
     "AliasTuple.__new__() missing required argument 'value'"),
    (lambda: __import__("korvane.types.alias").types.alias.AliasFloat(1, "a", "b"),
     "AliasFloat.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: __import__("korvane.types.phasors").types.phasors.Phasor(1, size=2),
     "Phasor.__new__() got an unexpected keyword argument 'size'"),
    (lambda: __import__("korvane.test.ranges").test.ranges.around(1, val=2),
     "around() got multiple values for argument 'val'"),
    (lambda: __import__("korvane.utils.plotting").utils.plotting.td_labels(),
     "td_labels() missing required argument 'x'"),
    (lambda: __import__("korvane.types.alias").types.alias.HasAlias.has_custom_alias(),
     "HasAlias.has_custom_alias() missing required argument 'self'"),
    (lambda: __import__("korvane.types.durspan").types.durspan.patch_pandas(1),
     "patch_pandas() takes 0 positional arguments but 1 was given"),
], ids=["phasors3ph-missing", "alias-tuple-empty", "alias-float-surplus", "phasor-unknown-keyword",
        "around-twice", "td-labels-missing", "method-without-self", "no-parameters"])
def test_wrong_calls_read_like_the_interpreters(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_class_signature_is_its_constructors():
    from korvane.types.alias import AliasFloat, AliasTuple
    from korvane.types.durspan import Durspan
    from korvane.types.phasors import Phasor, Phasors3ph
    assert str(inspect.signature(AliasFloat)) == "(value, alias=None)"
    assert str(inspect.signature(AliasTuple)) == "(value, **kwargs)"
    assert str(inspect.signature(Durspan)) == "(*args, **kwargs)"
    assert str(inspect.signature(Phasor)) == "(number=None, mag=None, angle=None, alias=None)"
    assert str(inspect.signature(Phasors3ph)) == (
        "(phasor1, phasor2, phasor3, symmetrical_components=False, alias=None)")
    assert str(inspect.signature(Phasor(1).__add__)) == "(other)"


# ---------------------------------------------------------------------------
# Texts that cannot be encoded (lone surrogates)

SURROGATE = "\ud800"


@pytest.fixture
def spans():
    return pd.Series([1.0, 2.0, 3.0], index=pd.to_timedelta([0, 1, 2], unit="s"))


@pytest.mark.parametrize("call", [
    lambda: __import__("korvane.types.durspan").types.durspan.Durspan(SURROGATE),
    lambda: __import__("korvane.types.durspan").types.durspan.Durspan(SURROGATE, alias="a"),
    lambda: __import__("korvane.test.ranges").test.ranges.after(SURROGATE),
], ids=["durspan", "durspan-alias", "after"])
def test_surrogate_text_is_a_value_error(call):
    with pytest.raises(ValueError, match="surrogates not allowed"):
        call()


def test_surrogate_slice_bound_is_a_value_error(spans):
    import korvane.types.durspan  # noqa: F401  (patches the slice bounds)
    with pytest.raises(ValueError, match="surrogates not allowed"):
        spans[SURROGATE:]
    assert list(spans["1s":]) == [2.0, 3.0]


@pytest.mark.parametrize("operator", ["__add__", "__radd__", "__sub__", "__rsub__"])
def test_operators_decline_a_surrogate_text(operator):
    from korvane.types.durspan import Durspan
    assert getattr(Durspan(1), operator)(SURROGATE) is NotImplemented
    assert getattr(pd.Timedelta(1), operator)(SURROGATE) is NotImplemented


@pytest.mark.parametrize("expression", [
    lambda d: d + SURROGATE, lambda d: SURROGATE + d, lambda d: d - SURROGATE, lambda d: SURROGATE - d,
], ids=["add", "radd", "sub", "rsub"])
def test_arithmetic_with_a_surrogate_text_is_a_type_error(expression):
    from korvane.types.durspan import Durspan
    with pytest.raises(TypeError):
        expression(Durspan(1, alias="a"))


# ---------------------------------------------------------------------------
# The binding layer itself, through a small module built from the same headers

@pytest.fixture(scope="module")
def probe():
    """tests/native/glue_probe.cpp, built and installed with the package."""
    return importlib.import_module("glue_probe")


EXCEPTION_KINDS = [
    ("bad_alloc", MemoryError),
    ("invalid_argument", ValueError),
    ("domain_error", ValueError),
    ("length_error", ValueError),
    ("out_of_range", IndexError),
    ("range_error", ValueError),
    ("overflow_error", OverflowError),
    ("runtime_error", RuntimeError),
    ("value_error", ValueError),
    ("type_error", TypeError),
    ("index_error", IndexError),
    ("key_error", KeyError),
    ("cast_error", TypeError),
    ("python_error", LookupError),
    ("unknown", RuntimeError),
]


@pytest.mark.parametrize("binding", ["fast_throw", "dispatched_throw"])
@pytest.mark.parametrize("kind, exception", EXCEPTION_KINDS, ids=[k for k, _ in EXCEPTION_KINDS])
def test_cpp_exceptions_surface_as_the_interpreters_kinds(probe, binding, kind, exception):
    with pytest.raises(exception) as raised:
        getattr(probe, binding)(kind)
    assert type(raised.value) is exception
    if kind == "python_error":
        assert str(raised.value) == "raised by the interpreter"
    if kind == "cast_error" and binding == "fast_throw":
        assert str(raised.value) == "fast_throw(): cannot convert a value of type 'str'"


def test_keyword_only_parameters(probe):
    assert probe.keywords.__text_signature__ == "(a, b=None, *, c=1)"
    assert str(inspect.signature(probe.keywords)) == "(a, b=None, *, c=1)"
    assert probe.keywords.__doc__ == "Returns (a, b, c)."
    assert probe.keywords.__annotations__ == {
        "a": "int", "b": "str | None", "c": "int", "return": "tuple[int, str | None, int]"}
    assert probe.keywords(1, c=3) == (1, None, 3)
    with pytest.raises(TypeError, match=r"^keywords\(\) takes 2 positional arguments but 3 were given$"):
        probe.keywords(1, 2, 3)

    assert probe.rest.__text_signature__ == "(a, *args, flag=False, **kwargs)"
    assert probe.rest.__annotations__ == {"a": "int", "flag": "bool", "args": "float", "kwargs": "str"}
    assert probe.rest(1, 2, 3, flag=True, x=4) == (1, True, (2, 3), {"x": 4})
    assert probe.rest.__doc__ is None


def test_methods_bind_like_python_functions(probe):
    item = probe.Probe(3)
    assert item.scaled(2) == 6 and probe.Probe.scaled(item, factor=2) == 6
    assert str(inspect.signature(probe.Probe)) == "(size)"
    assert str(inspect.signature(item.scaled)) == "(factor)"
    assert probe.Probe.scaled.__qualname__ == "Probe.scaled"
    assert probe.Probe.scaled.__module__ == "glue_probe"
    with pytest.raises(TypeError, match=r"^Probe.__init__\(\) missing required argument 'size'$"):
        probe.Probe()
    import pickle
    import weakref
    assert pickle.loads(pickle.dumps(probe.keywords)) is probe.keywords
    assert weakref.ref(probe.keywords)() is probe.keywords
    probe.keywords.marker = 1
    assert probe.keywords.marker == 1
