// Buffer format strings (PEP 3118), as far as array exporters write them: the
// element layout as a list of scalar leaves (kind, size, offset, byte order), in
// the order of the format, with records flattened and sub-arrays counted element
// by element.
//
// Sizes and counts are computed, never expanded: a sub-array of 10**8 elements
// costs no more to parse than one of 2. The caller says how many leaves it can
// compare (`limit`); only those are listed, while the count of all leaves, the
// total size and whether any leaf is in foreign byte order cover the whole
// format. A count or size beyond Py_ssize_t makes the format unparsable.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace cvrt::detail {

struct Leaf {
    char kind;  // 'f', 'i', 'u', 'b', 'c' (char), 'O' object, 'P' pointer, 's' bytes, 'C' complex
    char code;  // the format character
    Py_ssize_t size;
    Py_ssize_t offset;
    bool foreign_order;  // multi-byte item not in native byte order
};

struct Parsed {
    std::vector<Leaf> leaves;    // the first `limit` leaves
    Py_ssize_t nleaves = 0;      // all leaves
    Py_ssize_t size = 0;
    bool is_struct = false;
    bool foreign_order = false;  // some leaf, listed or not, is in foreign byte order
    bool ok = true;
};

inline bool native_little() {
    const uint16_t one = 1;
    return *reinterpret_cast<const unsigned char*>(&one) == 1;
}

inline bool scalar_info(char c, bool native_sizes, char& kind, Py_ssize_t& size) {
    switch (c) {
        case '?':
            kind = 'b';
            size = 1;
            return true;
        case 'c':
            kind = 'c';
            size = 1;
            return true;
        case 'b':
            kind = 'i';
            size = 1;
            return true;
        case 'B':
            kind = 'u';
            size = 1;
            return true;
        case 'h':
            kind = 'i';
            size = 2;
            return true;
        case 'H':
            kind = 'u';
            size = 2;
            return true;
        case 'i':
            kind = 'i';
            size = native_sizes ? sizeof(int) : 4;
            return true;
        case 'I':
            kind = 'u';
            size = native_sizes ? sizeof(int) : 4;
            return true;
        case 'l':
            kind = 'i';
            size = native_sizes ? sizeof(long) : 4;
            return true;
        case 'L':
            kind = 'u';
            size = native_sizes ? sizeof(long) : 4;
            return true;
        case 'q':
            kind = 'i';
            size = 8;
            return true;
        case 'Q':
            kind = 'u';
            size = 8;
            return true;
        case 'n':
            kind = 'i';
            size = sizeof(Py_ssize_t);
            return true;
        case 'N':
            kind = 'u';
            size = sizeof(size_t);
            return true;
        case 'e':
            kind = 'f';
            size = 2;
            return true;
        case 'f':
            kind = 'f';
            size = 4;
            return true;
        case 'd':
            kind = 'f';
            size = 8;
            return true;
        case 'g':
            kind = 'f';
            size = sizeof(long double);
            return true;
        case 'O':
            kind = 'O';
            size = sizeof(PyObject*);
            return true;
        case 'P':
            kind = 'P';
            size = sizeof(void*);
            return true;
        case 'x':
            kind = 'x';
            size = 1;
            return true;
        case 's':
        case 'p':
            kind = 's';
            size = 1;
            return true;
        default: return false;
    }
}

// a * b and a + b, false when they leave Py_ssize_t.
inline bool mul(Py_ssize_t a, Py_ssize_t b, Py_ssize_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool add(Py_ssize_t a, Py_ssize_t b, Py_ssize_t& out) { return !__builtin_add_overflow(a, b, &out); }

// A decimal number at `p`; false when it does not fit.
inline bool read_number(const char*& p, Py_ssize_t& n) {
    n = 0;
    while (*p >= '0' && *p <= '9') {
        if (!mul(n, 10, n) || !add(n, *p++ - '0', n)) return false;
    }
    return true;
}

// Parses a struct body (or the whole format) starting at `p`; stops at '}' or end.
inline const char* parse_format(const char* p, Py_ssize_t base, Parsed& out, Py_ssize_t& offset, char& mode,
                                Py_ssize_t& max_align, size_t limit) {
    auto fail = [&](const char* at) {
        out.ok = false;
        return at;
    };
    while (*p && *p != '}') {
        char c = *p;
        if (c == '@' || c == '=' || c == '<' || c == '>' || c == '!' || c == '^') {
            mode = c;
            ++p;
            continue;
        }
        if (c == ' ' || c == '\n') {
            ++p;
            continue;
        }
        if (c == ':') {  // field name
            const char* q = std::strchr(p + 1, ':');
            if (!q) return fail(p + std::strlen(p));
            p = q + 1;
            continue;
        }
        Py_ssize_t count = 1;
        if (c == '(') {  // sub-array shape
            ++p;
            while (*p && *p != ')') {
                Py_ssize_t n;
                if (!read_number(p, n) || !mul(count, n, count)) return fail(p);
                if (*p == ',')
                    ++p;
                else if (*p != ')')
                    return fail(p);
            }
            if (*p == ')') ++p;
            c = *p;
        }
        if (c >= '0' && c <= '9') {
            Py_ssize_t n;
            if (!read_number(p, n) || !mul(count, n, count)) return fail(p);
            c = *p;
        }
        if (c == 'T' && p[1] == '{') {
            p += 2;
            Parsed inner;
            Py_ssize_t inner_off = 0, inner_align = 1;
            char inner_mode = mode;
            p = parse_format(p, 0, inner, inner_off, inner_mode, inner_align, limit);
            if (*p == '}') ++p;
            if (!inner.ok) return fail(p);
            if (mode == '@') {
                Py_ssize_t r = inner_off % inner_align;
                if (r) inner_off += inner_align - r;
                Py_ssize_t ro = offset % inner_align;
                if (ro) offset += inner_align - ro;
                if (inner_align > max_align) max_align = inner_align;
            }
            // The copies that can still be listed; the others only count. A record
            // without leaves lists nothing however often it repeats.
            for (Py_ssize_t k = 0; k < count && !inner.leaves.empty() && out.leaves.size() < limit; ++k) {
                for (const Leaf& l : inner.leaves) {
                    if (out.leaves.size() >= limit) break;
                    Leaf m = l;
                    m.offset += base + offset + k * inner_off;
                    out.leaves.push_back(m);
                }
            }
            Py_ssize_t span, leaves;
            if (!mul(count, inner_off, span) || !add(offset, span, offset) || !mul(count, inner.nleaves, leaves) ||
                !add(out.nleaves, leaves, out.nleaves))
                return fail(p);
            out.foreign_order = out.foreign_order || (count > 0 && inner.foreign_order);
            out.is_struct = true;
            continue;
        }
        bool complex = false;
        if (c == 'Z') {
            complex = true;
            c = *++p;
        }
        char kind;
        Py_ssize_t size;
        bool native_sizes = mode == '@' || mode == '^';
        if (!scalar_info(c, native_sizes, kind, size)) return fail(p);
        ++p;
        if (complex) {
            kind = 'C';
            size *= 2;
        }
        if (kind == 's' || kind == 'x') {  // the count is a byte length
            if (kind == 's') {
                if (out.leaves.size() < limit) out.leaves.push_back({'s', c, count, base + offset, false});
                if (!add(out.nleaves, 1, out.nleaves)) return fail(p);
            }
            if (!add(offset, count, offset)) return fail(p);
            continue;
        }
        if (mode == '@') {
            Py_ssize_t align = complex ? size / 2 : size;
            Py_ssize_t r = offset % align;
            if (r) offset += align - r;
            if (align > max_align) max_align = align;
        }
        bool foreign = false;
        if (size > 1 && kind != 'O' && kind != 'P') {
            if (mode == '>' || mode == '!')
                foreign = native_little();
            else if (mode == '<')
                foreign = !native_little();
        }
        for (Py_ssize_t k = 0; k < count && out.leaves.size() < limit; ++k)
            out.leaves.push_back({kind, c, size, base + offset + k * size, foreign});
        Py_ssize_t span;
        if (!mul(count, size, span) || !add(offset, span, offset) || !add(out.nleaves, count, out.nleaves))
            return fail(p);
        out.foreign_order = out.foreign_order || (count > 0 && foreign);
    }
    return p;
}

// The layout of `fmt` (NULL means unsigned bytes), listing at most `limit` leaves.
inline Parsed parse_buffer_format(const char* fmt, size_t limit) {
    Parsed out;
    Py_ssize_t offset = 0, max_align = 1;
    char mode = '@';
    const char* end = parse_format(fmt ? fmt : "B", 0, out, offset, mode, max_align, limit);
    if (*end) out.ok = false;
    out.size = offset;
    return out;
}

inline const char* describe_leaf(const Leaf& l) {
    switch (l.code) {
        case '?': return "'bool'";
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'n': return "'Py_ssize_t'";
        case 'N': return "'size_t'";
        case 'e': return l.kind == 'C' ? "'complex half'" : "'half'";
        case 'f': return l.kind == 'C' ? "'complex float'" : "'float'";
        case 'd': return l.kind == 'C' ? "'complex double'" : "'double'";
        case 'g': return l.kind == 'C' ? "'complex long double'" : "'long double'";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's':
        case 'p': return "a string";
        default: return "unparsable format string";
    }
}

}  // namespace cvrt::detail
