// The IDE's JSON texts: those of `json.dumps` with the two encoder classes
// of the module (JsonPyTestCollection, JsonPyTestReport). While `json.dumps`
// and the encoder classes are the ones the module made, the text is written
// here directly (korvane_glue::JsonWriter) instead of going through the
// interpreter's encoder; a replaced name or member on the module or a class
// sends the call through `json.dumps` again.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <utility>

#include "deskfeed.hpp"
#include "korvane_glue/json_writer.hpp"
#include "pyglue/classes.hpp"

namespace korvane::deskfeed {

namespace {

using pyglue::Declaration;

// Produces JSON text by one of two routes. On each call the text functions look up the module's
// current json and encoder names and compare them with the handles recorded at load. On a match a
// JsonWriter writes the text with a fallback object; otherwise json.dumps runs, with the Python
// encoder class where one applies. Both routes draw on the same member helpers and key arrays, so
// a change to one form of a default must be mirrored in the other. remember_json and
// register_encoders fill the shared globals and must run before any text is built.
constexpr const char* kCollectionDoc =
    "\n    custom json encoder for encoding pytes obects\n    to json objects\n    ";
constexpr const char* kReportDoc =
    "\n    custom json encoder for encoding pytest report object\n    to json objects\n    ";
constexpr const char* kTypeNameDoc = " Return type (class) name for provided object. ";
constexpr const char* kDefaultDoc =
    "json.JSONEncoder hook: returns the JSON-ready form (a dict or list) of a pytest object `o`;\n"
    "any other object goes to json.JSONEncoder.default, which raises TypeError.";

// Bare handles own no reference; the objects stay alive because remember_json and
// register_encoders pass them through keep_forever.
py::handle g_json;        // the json module imported at load
py::handle g_json_dumps;  // json.dumps as it was at load
py::handle g_collection_cls;
py::handle g_report_cls;

// What the encoder classes resolve these names to when nothing was replaced.
struct EncoderMembers {
    // Used only for identity comparison in unchanged_encoder, never called.
    py::handle init, encode, iterencode, default_, type_name;
};
EncoderMembers g_collection_members;
EncoderMembers g_report_members;

template <std::size_t N>
py::dict as_dict(const std::array<const char*, N>& keys, std::array<py::object, N>& values) {
    py::dict d;
    // Moving leaves null objects in the array, so the caller must not read it afterwards.
    // Insertion follows the key order, which gives json.dumps the same member order as
    // write_object.
    for (std::size_t i = 0; i < N; ++i) d[keys[i]] = std::move(values[i]);
    return d;
}

template <std::size_t N>
void write_object(korvane_glue::JsonWriter& writer, const std::array<const char*, N>& keys,
                  const std::array<py::object, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
        // With keys a, b and values 1, 2 the passes write {"a": 1 and then , "b": 2 before the
        // closing brace. The spacing is that of json.dumps by default. The opening brace comes
        // from the first pass, so N must be at least 1.
        writer.raw(i == 0 ? "{\"" : ", \"");
        // Written without escaping: a key must not contain quotes, backslashes or control
        // characters.
        writer.raw(keys[i]);
        writer.raw("\": ");
        writer.write(values[i]);
    }
    writer.raw("}");
}

// ---------------------------------------------------------------------------
// The encoders' `default`, in Python form (returning the value to write) and
// in writer form (writing it).

py::object report_default(py::handle self, py::handle o) {
    // Looked up through self, so an override of _get_type_name takes effect. The writer form calls
    // class_name directly, which is why unchanged_encoder has to check this name too.
    py::object name = invoke(attr_of(self, PYGLUE_NAME("_get_type_name")), {o});
    auto members = report_members(o, std::move(name));
    return as_dict(kReportKeys, members);
}

py::object collection_default(py::handle self, py::handle o) {
    const NodeKind kind = node_kind(o);
    // The encoder quotes the returned str and turns None into null, matching the raw texts in
    // CollectionWriterDefault. Both cases return before _get_type_name is called.
    if (kind == NodeKind::Root) return py::reinterpret_borrow<py::object>(PYGLUE_NAME("Root"));
    if (kind == NodeKind::Other) return py::none();
    py::object name = invoke(attr_of(self, PYGLUE_NAME("_get_type_name")), {o});
    auto members = node_members(o, kind, std::move(name));
    return as_dict(kNodeKeys, members);
}

struct ReportWriterDefault final : korvane_glue::JsonDefault {
    void write_default(korvane_glue::JsonWriter& writer, py::handle o) override {
        write_object(writer, kReportKeys, report_members(o, class_name(o)));
    }
};

struct CollectionWriterDefault final : korvane_glue::JsonDefault {
    void write_default(korvane_glue::JsonWriter& writer, py::handle o) override {
        const NodeKind kind = node_kind(o);
        if (kind == NodeKind::Root) {
            // The quotes are part of the raw text here.
            writer.raw("\"Root\"");
        } else if (kind == NodeKind::Other) {
            writer.raw("null");
        } else {
            write_object(writer, kNodeKeys, node_members(o, kind, class_name(o)));
        }
    }
};

// The standard encoder's default: nothing but JSON values can be written.
struct PlainWriterDefault final : korvane_glue::JsonDefault {
    void write_default(korvane_glue::JsonWriter&, py::handle o) override {
        // The temporary from class_name lives until the end of this statement, so its pointer is
        // valid while the message is formatted.
        PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable",
                     class_name(o).ptr());
        // Picks up the pending Python error, so PyErr_Format has to come first.
        throw py::error_already_set();
    }
};

// These hold no state of their own, so one instance serves all calls.
ReportWriterDefault g_report_writer_default;
CollectionWriterDefault g_collection_writer_default;

// ---------------------------------------------------------------------------
// Building the texts: json.dumps(value[, cls=<encoder>]).

// The module's `json` is the json module and its `dumps` the one of load time.
py::object current_json(bool& standard) {
    py::object json = g_module.global(PYGLUE_NAME("json"));
    // dumps is read only if json is still the same module. The caller gets the current object
    // either way and can call a replacement.
    standard = json.ptr() == g_json.ptr() &&
               attr_of(json, PYGLUE_NAME("dumps")).ptr() == g_json_dumps.ptr();
    return json;
}

bool unchanged_encoder(py::handle cls, py::handle original, const EncoderMembers& members) {
    // Identity is tested first, so type_lookup only ever sees the class made at load. Looking up
    // the inherited names through cls catches both an override set on the encoder class and a
    // patch on JSONEncoder itself.
    return cls.ptr() == original.ptr() &&
           type_lookup(cls, PYGLUE_NAME("default")) == members.default_.ptr() &&
           type_lookup(cls, PYGLUE_NAME("_get_type_name")) == members.type_name.ptr() &&
           type_lookup(cls, PYGLUE_NAME("encode")) == members.encode.ptr() &&
           type_lookup(cls, PYGLUE_NAME("iterencode")) == members.iterencode.ptr() &&
           type_lookup(cls, PYGLUE_NAME("__init__")) == members.init.ptr();
}

py::object dumps_plain(py::handle value) {
    bool standard = false;
    py::object json = current_json(standard);
    // Only str values take the direct route; a number or list goes to json.dumps even when nothing
    // was replaced.
    if (standard && PyUnicode_Check(value.ptr())) {
        // Declared before the writer so that it outlives it.
        PlainWriterDefault fallback;
        korvane_glue::JsonWriter writer(fallback);
        writer.write(value);
        return writer.text();
    }
    return invoke(attr_of(json, PYGLUE_NAME("dumps")), {value});
}

py::object dumps_with(py::handle value, py::handle encoder_name, py::handle original,
                      const EncoderMembers& members, korvane_glue::JsonDefault& fallback) {
    bool standard = false;
    py::object json = current_json(standard);
    py::object cls = g_module.global(encoder_name);
    if (standard && unchanged_encoder(cls, original, members)) {
        korvane_glue::JsonWriter writer(fallback);
        writer.write(value);
        return writer.text();
    }
    py::dict kwargs;
    // Passes the class found just now, so a replacement bound to the module name is the one used.
    kwargs["cls"] = cls;
    return attr_of(json, PYGLUE_NAME("dumps"))(value, **kwargs);
}

py::object make_encoder(py::module_& m, py::handle json_encoder, const char* name, const char* doc,
                        py::object (*python_default)(py::handle, py::handle),
                        EncoderMembers& members) {
    // Reuses the metaclass of JSONEncoder for the derived class.
    py::object cls = pyglue::make_class(py::type::of(json_encoder), name,
                                        py::make_tuple(json_encoder), m, class_namespace(doc));
    pyglue::def_static(
        cls, Declaration{.name = "_get_type_name", .parameters = {"obj"}, .doc = kTypeNameDoc},
        &class_name);
    pyglue::def_method(
        cls, Declaration{.name = "default", .parameters = {"self", "o"}, .doc = kDefaultDoc},
        python_default);
    // Must follow the two definitions above: read earlier, default would resolve to the inherited
    // JSONEncoder method, the later comparison would fail and the direct route would never be
    // taken.
    members.default_ = type_lookup(cls, PYGLUE_NAME("default"));
    members.type_name = type_lookup(cls, PYGLUE_NAME("_get_type_name"));
    // The new class does not define these three, so the base's versions are what a lookup through
    // it should find.
    members.encode = type_lookup(json_encoder, PYGLUE_NAME("encode"));
    members.iterencode = type_lookup(json_encoder, PYGLUE_NAME("iterencode"));
    members.init = type_lookup(json_encoder, PYGLUE_NAME("__init__"));
    // dumps_with finds the class again under this module name, so the names passed in
    // register_encoders and in the text functions must agree.
    m.attr(name) = cls;
    return cls;
}

}  // namespace

py::object plain_text(py::handle value) { return dumps_plain(value); }

py::object report_text(py::handle report) {
    return dumps_with(report, PYGLUE_NAME("JsonPyTestReport"), g_report_cls, g_report_members,
                      g_report_writer_default);
}

py::object collection_text(py::handle items) {
    // For a list of items, the fallback supplies the form of the elements that are not JSON values
    // themselves.
    return dumps_with(items, PYGLUE_NAME("JsonPyTestCollection"), g_collection_cls,
                      g_collection_members, g_collection_writer_default);
}

void remember_json(py::handle json) {
    g_json = pyglue::keep_forever(py::reinterpret_borrow<py::object>(json));
    // Recorded at load, so a dumps replaced later no longer compares equal in current_json.
    g_json_dumps = pyglue::keep_forever(json.attr("dumps"));
}

// The collection encoder first.
void register_encoders(py::module_& m, py::handle json_encoder) {
    g_collection_cls =
        pyglue::keep_forever(make_encoder(m, json_encoder, "JsonPyTestCollection", kCollectionDoc,
                                          collection_default, g_collection_members));
    g_report_cls = pyglue::keep_forever(make_encoder(m, json_encoder, "JsonPyTestReport",
                                                     kReportDoc, report_default, g_report_members));
}

}  // namespace korvane::deskfeed
