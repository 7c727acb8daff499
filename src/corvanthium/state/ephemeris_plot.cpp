// What the plots of the three ephemeris classes share: their arguments, the
// figure's size and layout and its life (closed when drawing fails), panels of
// points, the shared time axis with its date formats, and the property plots of
// the element and geodetic classes.
#include "corvanthium/state/ephemeris_module.hpp"

namespace corvanthium::ephemeris::impl {

PlotArgs plot_args(const cvrt::Args& arg) {
    PlotArgs p{true, false, true};
    p.show = cvrt::truth(arg.value(1));
    p.plot_mass = cvrt::truth(arg.value(2));
    PyObject* units = arg.value(0);
    cvrt::arg_type_test(units, &PyUnicode_Type, false, "units", true);
    p.op = PyUnicode_CompareWithASCIIString(units, "op") == 0;
    return p;
}

namespace {

Ref pyplot() { return cvrt::module_global(cvrt::this_module(), "pyplot"); }

// Closes `figure`, keeping the error that is pending.
void close_keeping_error(PyObject* figure) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* closed = PyObject_CallMethod(pyplot(), "close", "O", figure);
    Py_XDECREF(closed);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

}  // namespace

Ref plot_figure(long panels, bool show, const std::function<void(PyObject*, PyObject*)>& draw) {
    Ref subplots = cvrt::getattr(pyplot(), "subplots");
    Ref count(PyLong_FromLong(panels));
    // Each panel keeps room for its title, ticks and y label however many are
    // stacked; the constrained layout then keeps every text inside the figure
    // and clear of the others (slanted dates, legends beside the panels).
    constexpr double kWidth = 10.0, kPerPanel = 1.8, kMargins = 1.6;  // inches
    Ref size(Py_BuildValue("(dd)", kWidth, kMargins + kPerPanel * static_cast<double>(panels)));
    Ref layout = cvrt::py_str("constrained");
    Ref made = cvrt::call_kw(subplots, {count.get()}, {{"sharex", Py_True}, {"figsize", size}, {"layout", layout}});
    auto [figure, axes] = unpack_two(made);
    try {
        draw(figure, axes);
    } catch (cvrt::Error&) {
        close_keeping_error(figure);
        throw;
    }
    if (show) cvrt::call_method(pyplot(), "show");
    return Ref(PyTuple_Pack(2, figure.get(), axes.get()));
}

Ref panel(PyObject* axes, long k) {
    Ref index(PyLong_FromLong(k));
    return Ref(PyObject_GetItem(axes, index));
}

void plot_points(PyObject* ax, PyObject* x, PyObject* y,
                 std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
    Ref plot = cvrt::getattr(ax, "plot");
    Ref marker = cvrt::py_str(".");
    cvrt::call_kw(plot, {x, y, marker.get()}, kwargs);
}

void label_panel(PyObject* ax, const char* title, const std::string& ylabel) {
    Ref t = cvrt::py_str(title);
    cvrt::call_method(ax, "set_title", t.get());
    Ref y(PyUnicode_FromStringAndSize(ylabel.data(), static_cast<Py_ssize_t>(ylabel.size())));
    cvrt::call_method(ax, "set_ylabel", y.get());
}

void finish_time_axis(PyObject* figure, PyObject* axes) {
    Ref last = panel(axes, -1);
    Ref epoch = cvrt::py_str("Epoch");
    cvrt::call_method(last, "set_xlabel", epoch.get());
    // Tick spacing [days] -> format; the formatter takes the smallest key not
    // below the spacing. Spacings under a day show the time of day as well.
    static constexpr std::pair<double, const char*> kFormats[] = {
        {365.0, "%Y"},
        {30.0, "%d/%b/%Y"},
        {1.0, "%d/%b/%Y"},
        {1.0 / 24.0, "%d/%b/%Y %H:%M:%S"},
        {1.0 / 1440.0, "%d/%b/%Y %H:%M:%S"},
        {1.0 / 86400.0, "%d/%b/%Y %H:%M:%S"},
        {1.1574074074074074e-11, "%d/%b/%Y %H:%M:%S"},
    };
    Ref scaled(PyDict_New());
    for (const auto& [days, format] : kFormats) {
        Ref key = cvrt::py_float(days), value = cvrt::py_str(format);
        cvrt::chk(PyDict_SetItem(scaled, key, value));
    }
    Ref xaxis = cvrt::getattr(last, "xaxis");
    Ref formatter = cvrt::call_method(xaxis, "get_major_formatter");
    cvrt::chk(PyObject_SetAttrString(formatter, "scaled", scaled));
    cvrt::call_method(figure, "autofmt_xdate");
}

void property_panel(PyObject* self, PyObject* axes, long k, PyObject* x,
                    std::initializer_list<std::pair<const char*, const char*>> series, double factor, const char* title,
                    const std::string& ylabel, bool legend) {
    Ref ax = panel(axes, k);
    Ref divisor = cvrt::py_float(factor);
    for (auto [name, label] : series) {
        Ref value(PyObject_GetAttrString(self, name));
        Ref shown(PyNumber_TrueDivide(value, divisor));
        if (label) {
            Ref text = cvrt::py_str(label);
            plot_points(ax, x, shown, {{"label", text}});
        } else {
            plot_points(ax, x, shown);
        }
    }
    label_panel(ax, title, ylabel);
    if (legend) {
        // Beside the panel, top-aligned: inside it, any place may cover points.
        Ref loc = cvrt::py_str("upper left");
        Ref anchor(Py_BuildValue("(dd)", 1.01, 1.0));
        Ref border = cvrt::py_float(0.0);
        cvrt::call_kw(cvrt::getattr(ax, "legend"), {},
                      {{"loc", loc}, {"bbox_to_anchor", anchor}, {"borderaxespad", border}});
    }
}

Ref property_plot(PyObject* self, const cvrt::Args& arg, long panels, const char* title,
                  const std::function<void(PyObject* axes, PyObject* x, bool op)>& draw) {
    PlotArgs p = plot_args(arg);
    return plot_figure(p.plot_mass ? panels + 1 : panels, p.show, [&](PyObject* figure, PyObject* axes) {
        Ref x = cvrt::getattr(Ref::borrow(as_ephemeris(self)->epoch), "datetime64");
        if (p.plot_mass) {
            Ref mass(PyObject_GetAttr(self, g_names.mass));
            Ref ax = panel(axes, -1);
            plot_points(ax, x, mass);
            label_panel(ax, "Mass", "Values [kg]");
        }
        draw(axes, x, p.op);
        finish_time_axis(figure, axes);
        Ref text = cvrt::py_str(title);
        cvrt::call_method(figure, "suptitle", text.get());
    });
}

}  // namespace corvanthium::ephemeris::impl
