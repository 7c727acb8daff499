// corvanthium.utils.representable: the base class `Representable`, which renders
// an object as a framed, optionally coloured text block from a header and a body
// that its subclasses supply, with key-value forms and tables (over pandas) for
// building bodies. Styling options are read from settings.json beside this module
// at every use, never cached.
#include "cvrt/cvrt.hpp"

#include "corvanthium/utils/representable.hpp"

namespace {

using corvanthium::representable::RepresentableObject;
using cvrt::Ref;

PyTypeObject* g_type = nullptr;

// Constants made at load; they live as long as the process.
struct Constants {
    PyObject* escape_seqs;      // "\x1b[<code>m" of the codes 0, 1, 36, 91..96 (reset, bold, colours)
    PyObject* checksum;         // 0xe3b0c44: no pickled C members
    PyObject* pop_header;       // ("header", "")
    PyObject* pop_values;       // ("values", "")
    PyObject* builtin_max;
    PyObject* empty;            // ""
    PyObject* newline;          // "\n"
    PyObject* space;            // " "
    PyObject* fence_field;      // "{fence}"
    PyObject* settings_name;    // "settings.json"
    PyObject* frame_template;   // "{{wall}}\n{{header}}\n{{fence}}\n{body}\n{{wall}}\n"
    PyObject* centre;
    PyObject* right;
};
Constants g{};
cvrt::PickleChecksums g_checksums;

constexpr long kChecksum = 0xe3b0c44;

// ---------------------------------------------------------------------------
// Small helpers

using cvrt::as_integer;
using cvrt::call_method;
using cvrt::format_kw;
using cvrt::truth;

// ---------------------------------------------------------------------------
// Options and styling

// One option of settings.json beside this module, read afresh at every call.
Ref get_option(PyObject* tag) {
    return cvrt::traced("Representable.__get_option", [&] {
        cvrt::arg_type_test(tag, &PyUnicode_Type, false, "option_tag", true);
        PyObject* m = cvrt::this_module();
        Ref path_type = cvrt::module_global(m, "Path");
        Ref file = cvrt::module_global(m, "__file__");
        Ref path = cvrt::call(path_type, file.get());
        Ref parent = cvrt::getattr(path, "parent");
        Ref settings(PyNumber_TrueDivide(parent, g.settings_name));
        Ref open = cvrt::module_global(m, "open");
        Ref f = cvrt::call(open, settings.get());
        Ref value;
        try {
            Ref json = cvrt::module_global(m, "json");
            Ref load = cvrt::getattr(json, "load");
            Ref parsed = cvrt::call(load, f.get());
            value = Ref(PyObject_GetItem(parsed, tag));
        } catch (const cvrt::Error&) {
            // The file is closed on the failing path too; its own error on closing
            // must not hide the first one.
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyObject* r = PyObject_CallMethod(f, "close", nullptr);
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();
            PyErr_Restore(t, v, tb);
            throw;
        }
        call_method(f, "close");
        return value;
    });
}

Ref get_option(const char* tag) { return get_option(cvrt::py_str(tag).get()); }

Ref color_text(PyObject* text, PyObject* color) {
    return cvrt::traced("Representable.__get_color_formatted_text", [&] {
        cvrt::arg_type_test(text, &PyUnicode_Type, false, "text", true);
        cvrt::arg_type_test(color, &PyUnicode_Type, false, "color", true);
        Ref colors = cvrt::getattr(reinterpret_cast<PyObject*>(g_type), "_available_colors");
        Ref tmpl(PyObject_GetItem(colors, color));
        return call_method(tmpl.get(), "format", text);
    });
}

Ref bold_text(PyObject* text) {
    return cvrt::traced("Representable.__get_bold_formatted_text", [&] {
        cvrt::arg_type_test(text, &PyUnicode_Type, false, "text", true);
        return Ref(PyUnicode_FromFormat("\x1b[1m%U\x1b[0m", text));
    });
}

// Colour first, then bold around the coloured text; each option is read again
// for the call that uses it.
Ref style(Ref text, const char* color_key, const char* bold_key) {
    if (truth(get_option(color_key))) text = color_text(text, get_option(color_key));
    if (truth(get_option(bold_key))) text = bold_text(text);
    return text;
}

// A rule (wall or fence): its traceback entry and its options.
struct RuleKeys {
    const char* entry;
    const char* chr;
    const char* color;
    const char* bold;
};
constexpr RuleKeys kWall{"Representable.__wall", "wall_char", "wall_color", "wall_bold"};
constexpr RuleKeys kFence{"Representable.__fence", "fence_char", "fence_color", "fence_bold"};

// `length` repetitions of the rule text (a text of several characters repeats
// whole), styled; the result must be a str.
Ref rule(PyObject* length, const RuleKeys& keys) {
    return cvrt::traced(keys.entry, [&] {
        Ref chr = get_option(keys.chr);
        Ref text(PyNumber_Multiply(chr, length));
        text = style(text, keys.color, keys.bold);
        if (!PyUnicode_CheckExact(text.get())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(text.get())->tp_name);
            cvrt::raise_here();
        }
        return text;
    });
}

Ref format_as_property(PyObject* text) {
    return cvrt::traced("Representable._format_as_property", [&] {
        cvrt::arg_type_test(text, &PyUnicode_Type, false, "text", true);
        return style(Ref::borrow(text), "properties_color", "properties_bold");
    });
}

// Forms and tables style names through the class attribute, so the method the
// class holds at the call answers (a subclass's own override does not). It may
// be replaced: what it returns is laid out as text, so anything else is refused.
Ref class_format_as_property(PyObject* text) {
    Ref method = cvrt::getattr(reinterpret_cast<PyObject*>(g_type), "_format_as_property");
    Ref styled = cvrt::call(method, text);
    if (!PyUnicode_Check(styled.get())) {
        PyErr_Format(PyExc_TypeError, "_format_as_property returned %.200s, expected str",
                     Py_TYPE(styled.get())->tp_name);
        cvrt::raise_here();
    }
    return styled;
}

// ---------------------------------------------------------------------------
// The framed text

// The body without this module's own escape sequences, so that styled property
// names count only their visible characters.
Ref measuring_copy(Ref body) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(g.escape_seqs); ++i)
        body = call_method(body.get(), "replace", PyTuple_GET_ITEM(g.escape_seqs, i), g.empty);
    return body;
}

PyObject* representable_str(PyObject* self) {
    return cvrt::guard("Representable.__str__", [&]() -> PyObject* {
        Ref header = call_method(self, "_get_header");
        Py_ssize_t n = cvrt::length(header);
        if (truth(get_option("header_color"))) header = color_text(header, get_option("header_color"));
        if (truth(get_option("header_bold"))) header = bold_text(header);
        Ref body = call_method(self, "_get_body");

        // Frame width: the header's visible characters and every body line except
        // the {fence} placeholder lines, which become rules of that very width.
        Ref lines = call_method(measuring_copy(body).get(), "split", g.newline);
        Ref it(PyObject_GetIter(lines));
        Py_ssize_t length = n;
        while (PyObject* raw = PyIter_Next(it)) {
            Ref line(raw);
            if (cvrt::chk(PySequence_Contains(line, g.fence_field))) continue;
            Py_ssize_t w = cvrt::length(line);
            if (w > length) length = w;
        }
        cvrt::chk_pending();
        Ref width = cvrt::py_int(length);
        Ref wall = rule(width, kWall);
        Ref fence = rule(width, kFence);

        const char* align = nullptr;
        if (cvrt::chk(PyObject_RichCompareBool(get_option("header_alignment"), g.centre, Py_EQ)))
            align = "{{:^{}s}}";
        else if (cvrt::chk(PyObject_RichCompareBool(get_option("header_alignment"), g.right, Py_EQ)))
            align = "{{:>{}s}}";
        if (align) {
            // The field grows by the escape sequences of the styled header, so that
            // its visible characters are aligned in `length` columns.
            Ref w = cvrt::py_int(length + cvrt::length(header) - n);
            Ref fmt = call_method(cvrt::py_str(align).get(), "format", w.get());
            header = call_method(fmt.get(), "format", header.get());
        }

        // Two passes: the body goes in first, so that its own {fence}, {wall} and
        // {header} fields are filled by the second pass along with the frame's.
        Ref text = format_kw(g.frame_template, {{"body", body}});
        text = format_kw(text, {{"header", header}, {"wall", wall}, {"fence", fence}});
        return text.release();
    });
}

PyObject* representable_repr(PyObject* self) { return PyObject_Str(self); }

// ---------------------------------------------------------------------------
// Allocation and garbage collection

PyObject* representable_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* r = reinterpret_cast<RepresentableObject*>(self);
    r->dict = PyDict_New();
    if (!r->dict) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

int representable_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<RepresentableObject*>(self)->dict);
    return 0;
}

// The dictionary slot is emptied (NULL), never set to a non-dict, so that
// attribute access on a cleared object still finds a valid slot.
int representable_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<RepresentableObject*>(self)->dict);
    return 0;
}

// ---------------------------------------------------------------------------
// Python-facing methods

// The private static methods are stored under their mangled names
// (`_Representable__wall`); they have nothing after their signature lines.
constexpr cvrt::Def kGetOption{.sig = "__get_option(str option_tag: str) -> str | bool"};
constexpr cvrt::Def kColorText{.sig = "__get_color_formatted_text(str text: str, str color: str) -> str"};
constexpr cvrt::Def kBoldText{.sig = "__get_bold_formatted_text(str text: str) -> str"};
constexpr cvrt::Def kWallMethod{.sig = "__wall(int length: int) -> str"};
constexpr cvrt::Def kFenceMethod{.sig = "__fence(int length: int) -> str"};
constexpr cvrt::Def kFormatAsProperty{.sig = "_format_as_property(str text: str) -> str",
                                      .doc = "Formats text as property"};

// A static method of one text argument, exactly a str.
template <const cvrt::Def& D, Ref (*Fn)(PyObject*)>
Ref text_method(cvrt::Args& a) {
    cvrt::arg_type_test(a[0], &PyUnicode_Type, false, cvrt::shape_of<D>.names[0], true);
    return Fn(a[0]);
}

PyObject* py_color_text(cvrt::Args& a) {
    cvrt::arg_type_test(a[0], &PyUnicode_Type, false, "text", true);
    cvrt::arg_type_test(a[1], &PyUnicode_Type, false, "color", true);
    return color_text(a[0], a[1]).release();
}

template <const RuleKeys& keys>
Ref py_rule(cvrt::Args& a) {
    Ref length = as_integer(a[0], "length");
    return rule(length, keys);
}

// ---------------------------------------------------------------------------
// Tables

// Column j of a table, by position (names may repeat).
Ref column_at(PyObject* table, Py_ssize_t j) {
    Ref all(PySlice_New(nullptr, nullptr, nullptr));
    Ref key(Py_BuildValue("(On)", all.get(), j));
    return Ref(PyObject_GetItem(cvrt::getattr(table, "iloc"), key));
}

// The table of value texts: `str()` of every value, missing ones included
// ("nan", "None", "NaT", "<NA>"), as the tables are laid out for. `astype(str)`
// gives those texts up to pandas 2; from pandas 3 on it leaves missing values
// missing, and the constructor already turns None among texts into NaN, so those
// cells are filled from the values as given.
Ref value_texts(PyObject* pandas, PyObject* data, PyObject* columns) {
    Ref frame_type = cvrt::getattr(pandas, "DataFrame");
    // The data may be read twice: a one-pass iterable is read into a list first,
    // as the constructor itself would.
    Ref source = PyIter_Check(data) ? Ref(PySequence_List(data)) : Ref::borrow(data);
    auto construct = [&](PyObject* dtype) {
        Ref kwargs(PyDict_New());
        if (columns != Py_None) cvrt::chk(PyDict_SetItemString(kwargs, "columns", columns));
        if (dtype) cvrt::chk(PyDict_SetItemString(kwargs, "dtype", dtype));
        Ref args(PyTuple_Pack(1, source.get()));
        return Ref(PyObject_Call(frame_type, args, kwargs));
    };
    PyObject* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    Ref table = construct(nullptr);
    Ref texts = call_method(table.get(), "astype", reinterpret_cast<PyObject*>(&PyUnicode_Type));
    Ref isna = call_method(texts.get(), "isna");
    // A tuple of its own: the loop runs Python (pandas, str() of the values).
    Ref missing(PySequence_Tuple(call_method(call_method(isna.get(), "any").get(), "tolist")));
    Ref string_dtype = cvrt::getattr(pandas, "StringDtype");
    Ref as_given;  // made only when a text column has missing cells
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(missing.get()); ++j) {
        if (!truth(PyTuple_GET_ITEM(missing.get(), j))) continue;
        Ref column = column_at(table, j);
        if (cvrt::chk(PyObject_IsInstance(cvrt::getattr(column, "dtype"), string_dtype))) {
            if (!as_given) as_given = construct(object_type);
            column = column_at(as_given, j);
        }
        Ref listed = call_method(column.get(), "tolist");
        Ref cells = call_method(column_at(texts, j).get(), "tolist");
        // The two tables were built on either side of str() of the values, which may
        // change the data: each is read only within its own length. The values are
        // walked as a tuple of their own, since str() of one may change the list.
        if (!PyList_Check(listed.get()) || !PyList_Check(cells.get()) ||
            PyList_GET_SIZE(listed.get()) != PyList_GET_SIZE(cells.get()))
            cvrt::raise(PyExc_ValueError, "the table's data changed while its texts were made");
        Ref values(PySequence_Tuple(listed));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.get()) && i < PyTuple_GET_SIZE(values.get()); ++i) {
            if (PyUnicode_Check(PyList_GET_ITEM(cells.get(), i))) continue;
            Ref text(PyObject_Str(PyTuple_GET_ITEM(values.get(), i)));
            cvrt::chk(PyList_SetItem(cells, i, text.release()));
        }
        call_method(texts.get(), "isetitem", cvrt::py_int(j).get(), cells.get());
    }
    // Object columns, as pandas 2 gives them: sorting and layout see plain texts.
    return call_method(texts.get(), "astype", object_type);
}

// Width W of a column: its longest value text, over all rows at the moment of use.
Ref column_width(PyObject* table, PyObject* column) {
    Ref series(PyObject_GetItem(table, column));
    Ref accessor = cvrt::getattr(series, "str");
    Ref lengths = call_method(accessor, "len");
    return call_method(lengths, "max");
}

// The format of an alignment word ("{{:<{}s}}" ...), or NULL for another word.
PyObject* alignment_template(PyObject* word) {
    static const char* const kWords[][4] = {
        {"{{:<{}s}}", "left", "l", nullptr},
        {"{{:^{}s}}", "centre", "center", "c"},
        {"  {{:>{}s}}", "right", "r", ""},
    };
    static PyObject* templates[3] = {};
    for (int i = 0; i < 3; ++i) {
        for (int j = 1; j < 4 && kWords[i][j]; ++j) {
            Ref w = cvrt::py_str(kWords[i][j]);
            if (cvrt::chk(PyObject_RichCompareBool(word, w, Py_EQ))) {
                if (!templates[i]) templates[i] = cvrt::py_str(kWords[i][0]).release();
                return templates[i];
            }
        }
    }
    return nullptr;
}

// Applies the template made with the column's width W to `text`.
Ref justify(PyObject* table, PyObject* column, PyObject* tmpl, PyObject* text) {
    Ref width = column_width(table, column);
    Ref fmt = call_method(tmpl, "format", width.get());
    return call_method(fmt.get(), "format", text);
}

// A value formatter: holds (table, column, template, lead) and measures the
// column again at every call; `lead` goes in front of the formatted value.
PyObject* justify_call(PyObject* state, PyObject* value) {
    return cvrt::guard("Representable._create_formatted_frame.__justify", [&]() -> PyObject* {
        Ref text = justify(PyTuple_GET_ITEM(state, 0), PyTuple_GET_ITEM(state, 1), PyTuple_GET_ITEM(state, 2), value);
        return PyUnicode_Concat(PyTuple_GET_ITEM(state, 3), text);
    });
}

// What goes in front of a formatted value so that every pandas lays the table
// out alike: up to pandas 2, `to_string` itself puts a space before each
// formatted value when the row labels are shown; from pandas 3 on it does not.
Ref formatted_value_lead(PyObject* pandas, bool index) {
    if (!index) return Ref::borrow(g.empty);
    Ref version = cvrt::getattr(pandas, "__version__");
    Ref parts = call_method(version.get(), "split", cvrt::py_str(".").get());
    Ref major(PyNumber_Long(Ref(PySequence_GetItem(parts, 0))));
    return Ref::borrow(cvrt::as_ssize(major) >= 3 ? g.space : g.empty);
}

PyMethodDef justify_def = {"__justify", justify_call, METH_O, nullptr};

// The format of the entry's next alignment word (entry.pop(key, "").lower());
// `message` is filled with the word when it is none of the known ones.
PyObject* pop_alignment(PyObject* entry, PyObject* pop_args, const char* message) {
    Ref pop = cvrt::getattr(entry, "pop");
    Ref raw(PyObject_Call(pop, pop_args, nullptr));
    Ref word = call_method(raw, "lower");
    if (PyObject* tmpl = alignment_template(word)) return tmpl;
    Ref msg = call_method(cvrt::py_str(message).get(), "format", word.get());
    PyErr_SetObject(PyExc_ValueError, msg);
    cvrt::raise_here();
}

constexpr cvrt::Def kCreateFormattedFrame{
    .sig =
        "_create_formatted_frame(data: dict | pandas.DataFrame, list columns: Optional[list[str]] = None, "
        "sort_values_by: Optional[str | list[str]] = None, dict alignment: Optional[dict[str, dict]] = None, "
        "bool index: bool = True, int index_offset: int = 1, int max_colwidth: int = 50, "
        "int max_rows: int = 30) -> str",
    .doc = R"(Creates a :py:class:`string <str>` representation of a table

Parameters
----------
data : dict | pandas.DataFrame
    The table's contents; every value is turned into its text first.
columns : list[str], optional
    Passed to the ``pandas.DataFrame`` constructor.
sort_values_by : str | list[str], optional
    Column or columns to sort the rows by (comparing the value texts).
alignment : dict[str, dict], optional
    Column name to a mapping with the optional keys ``'header'`` and
    ``'values'``, each one of ``'left'``, ``'centre'`` or ``'right'``, e.g.
    ``{'col1': {'header': 'left', 'values': 'left'}, 'col2': {'header': 'centre', 'values': 'centre'}, 'col3': {'header': 'centre', 'values': 'right'}, 'col4': {'header': 'right', 'values': 'right'}}``.
    The entries of the table's columns are removed from the dict.
index : bool
    Whether to print the row labels.
index_offset : int
    Added to a nullable-integer row index, renumbered in the current order.
max_colwidth : int
    Longest value shown in full.
max_rows : int
    Most rows shown.

Returns
-------
str
    The table, its column header line styled as a property.
)"};

PyObject* create_formatted_frame(cvrt::Args& a) {
    PyObject* data = a[0];
    PyObject* columns = a.value(1);
    PyObject* sort_values_by = a.value(2);
    Ref alignment = Ref::borrow(a.value(3));
    cvrt::arg_type_test(columns, &PyList_Type, true, "columns", true);
    cvrt::arg_type_test(alignment, &PyDict_Type, true, "alignment", true);
    bool index = truth(a.value(4));
    Ref index_offset = as_integer(a.value(5), "index_offset");
    Ref max_colwidth = as_integer(a.value(6), "max_colwidth");
    Ref max_rows = as_integer(a.value(7), "max_rows");

    PyObject* m = cvrt::this_module();
    Ref pandas = cvrt::module_global(m, "pandas");
    // Everything below (sorting, widths, formatting) works on the value texts.
    Ref table = value_texts(pandas, data, columns);

    // Sorting and renumbering rebind the table to the result instead of working
    // in place: pandas deprecates `inplace`, and nothing else holds the table yet.
    if (truth(sort_values_by)) table = call_method(table.get(), "sort_values", sort_values_by);

    // A nullable-integer row index is renumbered from index_offset in the
    // current row order; any other index keeps its labels.
    Ref row_index = cvrt::getattr(table, "index");
    Ref dtype = cvrt::getattr(row_index, "dtype");
    Ref int64_dtype = cvrt::getattr(pandas, "Int64Dtype");
    if (cvrt::chk(PyObject_IsInstance(dtype, int64_dtype))) {
        Ref reset = cvrt::getattr(table, "reset_index");
        table = cvrt::call_kw(reset, {}, {{"drop", Py_True}});
        row_index = cvrt::getattr(table, "index");
        Ref shifted(PyNumber_Add(row_index, index_offset));
        cvrt::chk(PyObject_SetAttrString(table, "index", shifted));
    }

    Ref lead = formatted_value_lead(pandas, index);
    Ref header_aliases(PyList_New(0));
    Ref formatters(PyDict_New());
    if (!truth(alignment)) alignment = Ref(PyDict_New());

    Ref column_names = cvrt::getattr(table, "columns");
    Ref it(PyObject_GetIter(column_names));
    while (PyObject* raw = PyIter_Next(it)) {
        Ref column(raw);
        Ref entry = call_method(alignment.get(), "pop", column.get(), Py_None);
        if (!truth(entry)) {
            cvrt::chk(PyList_Append(header_aliases, column));
            continue;
        }
        PyObject* header_tmpl = pop_alignment(entry, g.pop_header, "Unexpected value for header alignment: {}");
        Ref alias = justify(table, column, header_tmpl, column);
        cvrt::chk(PyList_Append(header_aliases, alias));
        PyObject* values_tmpl = pop_alignment(entry, g.pop_values, "Unexpected value for values alignment: {}");
        Ref state(PyTuple_Pack(4, table.get(), column.get(), values_tmpl, lead.get()));
        Ref formatter(PyCFunction_NewEx(&justify_def, state, nullptr));
        cvrt::chk(PyDict_SetItem(formatters, column, formatter));
    }
    cvrt::chk_pending();

    Ref to_string = cvrt::getattr(table, "to_string");
    Ref text = cvrt::call_kw(to_string, {},
                             {{"header", header_aliases},
                              {"formatters", formatters},
                              {"index", index ? Py_True : Py_False},
                              {"max_colwidth", max_colwidth},
                              {"max_rows", max_rows}});
    Ref lines = call_method(text.get(), "split", g.newline);
    Ref first(PySequence_GetItem(lines, 0));
    Ref styled = class_format_as_property(first);
    cvrt::chk(PySequence_SetItem(lines, 0, styled));
    return PyUnicode_Join(g.newline, lines);
}

// ---------------------------------------------------------------------------
// Forms

constexpr cvrt::Def kCreateFormattedForm{
    .sig =
        "_create_formatted_form(dict data: dict[str, Any], list order: Optional[list[str]] = None, "
        "int min_gap: int = 4, bool uppercase: bool = False, bool capitalise: bool = False, "
        "bool capitalize: bool = False) -> str",
    .doc = R"(Creates a :py:class:`string <str>` representation of a form

Parameters
----------
data : dict[str, Any]
    Field names to values.
order : list[str], optional
    Field names in the order of the rows; by default the order of ``data``.
min_gap : int
    Spaces between the colon after the longest name and its value.
uppercase : bool
    Upper-case the field names.
capitalise : bool
    Capitalise the field names (``capitalize`` is the same).

Returns
-------
str
    One line ``name:<gap>value`` per field, values aligned in one column.
)"};

PyObject* create_formatted_form(cvrt::Args& a) {
    PyObject* data = a[0];
    PyObject* order = a.value(1);
    cvrt::arg_type_test(data, &PyDict_Type, false, "data", true);
    cvrt::arg_type_test(order, &PyList_Type, true, "order", true);
    Py_ssize_t min_gap = cvrt::as_ssize(as_integer(a.value(2), "min_gap"));
    bool uppercase = truth(a.value(3));
    bool capitalise = truth(a.value(4)) || truth(a.value(5));

    // uppercase wins over the capitalise flags.
    const char* case_method = uppercase ? "upper" : capitalise ? "capitalize" : nullptr;
    auto styled = [&](PyObject* name) {
        Ref text = case_method ? call_method(name, case_method) : Ref::borrow(name);
        return class_format_as_property(text);
    };

    // A recurring styled name keeps its first position and its last value.
    Ref rows(PyDict_New());
    if (order == Py_None) {
        // A tuple of its own: styling a name and storing it run Python (a str
        // subclass's methods and hash), which may change a list.
        Ref items(PySequence_Tuple(Ref(PyDict_Items(data))));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            Ref key = styled(PyTuple_GET_ITEM(item, 0));
            cvrt::chk(PyDict_SetItem(rows, key, PyTuple_GET_ITEM(item, 1)));
        }
    } else {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order); ++i) {
            Ref name = Ref::borrow(PyList_GET_ITEM(order, i));
            Ref value(PyObject_GetItem(data, name));
            Ref key = styled(name);
            cvrt::chk(PyDict_SetItem(rows, key, value));
        }
    }

    // The widest styled name (escape sequences counted: every name carries the
    // same ones); the built-in max refuses an empty form.
    Ref widths(PyList_New(0));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(rows, &pos, &key, &value)) cvrt::chk(PyList_Append(widths, cvrt::py_int(cvrt::length(key))));
    Ref widest = cvrt::call(g.builtin_max, widths.get());
    Py_ssize_t gap;
    if (__builtin_add_overflow(cvrt::as_ssize(widest), min_gap, &gap)) {
        PyErr_SetString(PyExc_OverflowError, "min_gap is too large");
        cvrt::raise_here();
    }

    Ref lines(PyList_New(0));
    pos = 0;
    while (PyDict_Next(rows, &pos, &key, &value)) {
        Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
        Py_ssize_t spaces = gap - cvrt::length(key);
        Ref run(PySequence_Repeat(g.space, spaces > 0 ? spaces : 0));
        Ref text(PyObject_Format(held_value, g.empty));
        Ref line(PyUnicode_FromFormat("%U:%U%U", held_key.get(), run.get(), text.get()));
        cvrt::chk(PyList_Append(lines, line));
    }
    return PyUnicode_Join(g.newline, lines);
}

// ---------------------------------------------------------------------------
// Hooks and colour names

// The base's hooks: every subclass overrides both.
constexpr cvrt::Def kGetHeader{.sig = "_get_header(self) -> str", .doc = R"(Returns
-------
str
    The header of the report representation.)"};
constexpr cvrt::Def kGetBody{.sig = "_get_body(self) -> str", .doc = R"(Returns
-------
str
    The body of the report representation.)"};

Ref hook(PyObject*, cvrt::Args&) {
    PyErr_SetNone(PyExc_NotImplementedError);
    cvrt::raise_here();
}

constexpr cvrt::Def kParseColor{.sig = "parse_color(str color: str) -> str", .doc = "Parses color name"};

PyObject* parse_color(cvrt::Args& a) {
    cvrt::arg_type_test(a[0], &PyUnicode_Type, false, "color", true);
    Ref lower = call_method(a[0], "lower");
    Ref colors = cvrt::getattr(reinterpret_cast<PyObject*>(g_type), "_available_colors");
    if (cvrt::chk(PySequence_Contains(colors, lower))) return lower.release();
    Ref msg = call_method(cvrt::py_str("There is no color named {} available").get(), "format", a[0]);
    PyErr_SetObject(PyExc_ValueError, msg);
    cvrt::raise_here();
}

// ---------------------------------------------------------------------------
// Pickling: the state is the instance dictionary (no C members are pickled).

constexpr cvrt::Def kReduce{.sig = "__reduce__(self)"};

PyObject* reduce(PyObject* self, cvrt::Args&) {
    PyObject* dict = reinterpret_cast<RepresentableObject*>(self)->dict;
    Ref unpickle = cvrt::module_global(cvrt::this_module(), "__pyx_unpickle_Representable");
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (!dict || PyDict_GET_SIZE(dict) == 0) {
        Ref empty(PyTuple_New(0));
        return Py_BuildValue("(O(OOO))", unpickle.get(), type, g.checksum, empty.get());
    }
    return Py_BuildValue("(O(OOO)(O))", unpickle.get(), type, g.checksum, Py_None, dict);
}

// Updates the instance dictionary from the first item of the state, when true.
void apply_state(PyObject* self, PyObject* state) {
    if (PyTuple_GET_SIZE(state) < 1 || !truth(PyTuple_GET_ITEM(state, 0))) return;
    auto* r = reinterpret_cast<RepresentableObject*>(self);
    if (!r->dict) r->dict = cvrt::chk(PyDict_New());
    call_method(r->dict, "update", PyTuple_GET_ITEM(state, 0));
}

constexpr cvrt::Def kSetstate{.sig = "__setstate__(self, tuple state: tuple) -> None",
                              .annotate = cvrt::Annotate::Nothing};

PyObject* setstate(PyObject* self, cvrt::Args& a) {
    if (a[0] == Py_None)
        cvrt::raise(PyExc_TypeError, "cannot pass None into a C function argument that is declared 'not None'");
    cvrt::arg_type_test(a[0], &PyTuple_Type, false, "state", true);
    apply_state(self, a[0]);
    Py_RETURN_NONE;
}

// Makes the object through the class's own __new__, so that a C subclass's
// allocation sets up its fields: a crafted pickle cannot bypass it.
constexpr cvrt::Def kUnpickle{.sig = "__pyx_unpickle_Representable(__pyx_type, long __pyx_checksum, __pyx_state)"};

PyObject* unpickle(cvrt::Args& a) {
    PyObject *cls = a[0], *state = a[2];
    cvrt::arg_type_test(state, &PyTuple_Type, true, "__pyx_state", true);
    long checksum = PyLong_AsLong(as_integer(a[1], "__pyx_checksum"));
    cvrt::chk_pending();
    cvrt::check_pickle_checksum(checksum, g_checksums, "");
    cvrt::unpickle_class_test(cls, g_type, "Representable");
    Ref new_ = cvrt::getattr(cls, "__new__");
    Ref obj = cvrt::call(new_, cls);
    if (!PyObject_TypeCheck(obj.get(), g_type)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj.get())->tp_name, g_type->tp_name);
        cvrt::raise_here();
    }
    if (state != Py_None) apply_state(obj, state);
    return obj.release();
}

// ---------------------------------------------------------------------------
// Docstrings

constexpr const char* kClassDoc = R"(Objects with a nice representation on console

A subclass supplies a header (``_get_header()``) and a body (``_get_body()``);
``str()`` and ``repr()`` give a framed block: a wall, the styled header, a
fence, the body and a closing wall, each rule as wide as the longest visible
line of the header and the body.

Colours, bold, the rule characters and the header alignment come from
``settings.json`` beside this module, read at every use.

The block is made with two passes of :py:meth:`str.format`: the body is put
into the frame first, then the whole text is formatted with ``header``,
``wall`` and ``fence``. A body may therefore hold the placeholders
``{fence}``, ``{wall}`` and ``{header}`` (a ``{fence}`` line becomes a rule),
and must double every other brace: a single brace or any other field in the
body makes ``str()`` raise (KeyError, IndexError or ValueError).
)";

// ---------------------------------------------------------------------------
// Start-up

PyMemberDef representable_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(RepresentableObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef representable_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                      {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot representable_slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                                     {Py_tp_new, reinterpret_cast<void*>(representable_new)},
                                     {Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<representable_clear>)},
                                     {Py_tp_traverse, reinterpret_cast<void*>(representable_traverse)},
                                     {Py_tp_clear, reinterpret_cast<void*>(representable_clear)},
                                     {Py_tp_str, reinterpret_cast<void*>(representable_str)},
                                     {Py_tp_repr, reinterpret_cast<void*>(representable_repr)},
                                     {Py_tp_members, representable_members},
                                     {Py_tp_getset, representable_getset},
                                     {0, nullptr}};

PyType_Spec representable_spec = {"corvanthium.utils.representable.Representable", sizeof(RepresentableObject), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, representable_slots};

PyObject* keep(Ref r) { return r.release(); }

void constants(PyObject*) {
    static const int codes[] = {0, 1, 36, 91, 92, 93, 94, 95, 96};
    constexpr Py_ssize_t ncodes = sizeof(codes) / sizeof(codes[0]);
    Ref seq_tuple(PyTuple_New(ncodes));
    for (Py_ssize_t i = 0; i < ncodes; ++i)
        PyTuple_SET_ITEM(seq_tuple.get(), i, cvrt::chk(PyUnicode_FromFormat("\x1b[%dm", codes[i])));
    g.escape_seqs = keep(seq_tuple);
    g.checksum = keep(cvrt::py_int(kChecksum));
    g_checksums = cvrt::pickle_checksums("");
    g.pop_header = keep(Ref(Py_BuildValue("(ss)", "header", "")));
    g.pop_values = keep(Ref(Py_BuildValue("(ss)", "values", "")));
    g.builtin_max = keep(cvrt::import_from("builtins", "max"));
    g.empty = keep(cvrt::py_str(""));
    g.newline = keep(cvrt::py_str("\n"));
    g.space = keep(cvrt::py_str(" "));
    g.fence_field = keep(cvrt::py_str("{fence}"));
    g.settings_name = keep(cvrt::py_str("settings.json"));
    g.frame_template = keep(cvrt::py_str("{{wall}}\n{{header}}\n{{fence}}\n{body}\n{{wall}}\n"));
    g.centre = keep(cvrt::py_str("centre"));
    g.right = keep(cvrt::py_str("right"));
}

void ready(PyObject* m) { g_type = cvrt::make_class(m, representable_spec); }

void body(PyObject* m) {
    cvrt::import_globals(m, "pandas");
    cvrt::import_globals(m, "json");
    cvrt::import_globals(m, "collections");
    cvrt::import_globals(m, "pathlib", {"Path"});
    cvrt::import_globals(m, "typing", {"Optional", "Any"});

    Ref colors(PyDict_New());
    static const std::pair<const char*, int> kColors[] = {{"blue", 94},   {"cyan", 96}, {"darkcyan", 36}, {"green", 92},
                                                          {"purple", 95}, {"red", 91},  {"yellow", 93}};
    for (auto& [name, code] : kColors) {
        Ref tmpl(PyUnicode_FromFormat("\x1b[%dm{}\x1b[0m", code));
        cvrt::chk(PyDict_SetItemString(colors, name, tmpl));
    }
    cvrt::set_class_attr(g_type, "_available_colors", colors);

    using K = cvrt::MethodKind;
    cvrt::def_method<kGetOption, &g_type, text_method<kGetOption, get_option>, K::Static>(m);
    cvrt::def_method<kColorText, &g_type, py_color_text, K::Static>(m);
    cvrt::def_method<kBoldText, &g_type, text_method<kBoldText, bold_text>, K::Static>(m);
    cvrt::def_method<kWallMethod, &g_type, py_rule<kWall>, K::Static>(m);
    cvrt::def_method<kFenceMethod, &g_type, py_rule<kFence>, K::Static>(m);
    cvrt::def_method<kFormatAsProperty, &g_type, text_method<kFormatAsProperty, format_as_property>, K::Static>(m);
    cvrt::def_method<kCreateFormattedFrame, &g_type, create_formatted_frame, K::Static>(m);
    cvrt::def_method<kCreateFormattedForm, &g_type, create_formatted_form, K::Static>(m);
    cvrt::def_method<kGetHeader, &g_type, hook>(m);
    cvrt::def_method<kGetBody, &g_type, hook>(m);
    cvrt::def_method<kParseColor, &g_type, parse_color, K::Static>(m);
    cvrt::def_method<kReduce, &g_type, reduce>(m);
    cvrt::def_method<kSetstate, &g_type, setstate>(m);
    cvrt::def_function<kUnpickle, unpickle>(m);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.utils.representable",
    .doc = "Framed text rendering of objects: the base class Representable, with key-value forms and tables.",
    .constants = constants,
    .ready = ready,
    .body = body,
};

}  // namespace

CVRT_MODULE(representable, kSpec)
