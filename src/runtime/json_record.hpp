#pragma once
// Strict JSON records: one descriptor per record drives the reader and the
// pretty and compact writers.
//
// Reader rules: keys match byte for byte; unknown keys are skipped whatever
// their value; a known key given twice fails; null is accepted only by
// std::optional members; integers must be JSON integers that fit the member;
// a record may also be given as an array of its values in field order; only
// space, tab, line feed and carriage return may surround the document.
//
// Error texts (each followed by " at line {} column {}" when read from text):
//   "missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected {}",
//   "invalid value: {}, expected {}", "invalid length {}, expected {}",
//   "trailing characters", "EOF while parsing a value", ...
//
// Describing a record:
//
//   struct AudioTrack { std::uint64_t source_index; std::string language; };
//   template<> struct pelorin::runtime::json::Record<AudioTrack> {
//     static constexpr std::string_view name = "AudioTrack";
//     static constexpr auto fields = std::make_tuple(
//         field("source_index", &AudioTrack::source_index),
//         field("language", &AudioTrack::language, [] { return std::string("en"); }));
//   };
//
// A field without a default is required, except a std::optional member, which
// is absent when its key is missing from an object (but still required in the
// array form). A field with a default takes it when its key is missing and
// when the array form ends before it.
//
//   auto rec = json::read<AudioTrack>(text);        // std::expected<AudioTrack, std::string>
//   std::string s = json::write_pretty(rec.value()); // two-space indent, no final newline
//   std::string c = json::write_compact(rec.value());
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelorin::runtime::json {

// ---------------------------------------------------------------- reading

// Thrown inside the reader; read() turns it into the error text.
struct ReadError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
};

// A JSON number as written: an unsigned or negative integer, or a float
// (anything with a fraction or exponent, or an integer beyond 64 bits).
struct Number {
    enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Pull parser over one JSON text. Codecs call it; most code only needs read<T>.
class Reader {
public:
    enum class Kind { null, boolean, number, string, array, object };

    explicit Reader(std::string_view text, bool with_position = true);

    // Kind of the next value (whitespace skipped). Fails on anything that
    // cannot start a value.
    Kind peek();

    void read_null();
    bool read_bool();
    Number read_number();
    std::string read_string();

    void begin_array();
    // True when another element follows (consumes the separating comma);
    // false after consuming the closing bracket.
    bool next_element();
    // Fails with "trailing characters" unless the closing bracket follows.
    void end_array_exact();

    void begin_object();
    // The next key, or nullopt after consuming the closing brace.
    std::optional<std::string> next_key();

    void skip_value();
    void read_any(nlohmann::json& out);

    // After the top-level value: only whitespace may follow.
    void finish();

    // Fails with "invalid type: <the next value>, expected <expected>".
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    [[noreturn]] void fail(std::string message);
    [[noreturn]] void fail_at_peek(std::string message);

    bool with_position() const { return with_position_; }

private:
    char next_char();
    int peek_char();
    void skip_ws();
    void consume_pending_colon();
    [[noreturn]] void syntax(std::string message, bool at_peek);
    void enter();
    void leave() { --depth_; }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    bool pending_colon_ = false;
    bool with_position_ = true;
    int depth_ = 0;
    std::vector<bool> first_;  // per open container: no element read yet
};

// "integer `5`", "floating point `5.0`", "string \"x\"", "boolean `true`", ...
std::string describe_number_value(const Number& n);

// ---------------------------------------------------------------- writing

class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    void begin_object();
    void end_object();
    void key(std::string_view k);
    void begin_array();
    void end_array();

    void null();
    void boolean(bool v);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    void floating(double v);   // shortest round-trip form, null when not finite
    void floating(float v);
    // Every text, key or value, is written as valid UTF-8: each ill-formed part of
    // outside bytes (a viewer's token, a header, a device name) becomes U+FFFD.
    void string(std::string_view v);
    // The same as string() and key(), kept for the callers that name the outside bytes.
    void string_lossy(std::string_view v);
    void key_lossy(std::string_view k);
    // Inserts already formed JSON text as one value (not re-indented).
    void raw(std::string_view json_text);

    std::string take() { return std::move(out_); }
    const std::string& text() const { return out_; }

private:
    void before_value();
    void newline_indent();

    bool pretty_;
    std::string out_;
    struct Level {
        bool empty = true;
        bool is_object = false;
    };
    std::vector<Level> stack_;
    bool after_key_ = false;
};

// Appends s as a JSON string literal: quote, backslash and control characters
// escaped, every ill-formed UTF-8 part replaced by U+FFFD, so the result is always
// valid JSON text; everything else written as it is.
void append_escaped(std::string& out, std::string_view s);
// The same (an older name).
void append_escaped_lossy(std::string& out, std::string_view s);

// ---------------------------------------------------------------- descriptors

template<class R, class M>
struct Field {
    using record_type = R;
    using member_type = M;
    std::string_view key;
    M R::*member;
    M (*make_default)() = nullptr;
};

template<class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member, nullptr};
}

// make_default: a lambda without captures whose result converts to M.
template<class R, class M, class F>
constexpr Field<R, M> field(std::string_view key, M R::*member, F) {
    return {key, member, +[]() -> M { return M(F{}()); }};
}

// Specialise with `static constexpr std::string_view name` and
// `static constexpr auto fields = std::make_tuple(field(...), ...)`.
template<class R>
struct Record;

template<class R>
concept Described = requires {
    Record<R>::name;
    Record<R>::fields;
};

template<class T>
struct Codec;

template<class T>
struct is_optional : std::false_type {};
template<class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Index of the field with this key (exact comparison), or nullopt.
template<Described R>
std::optional<std::size_t> field_index(std::string_view key) {
    std::optional<std::size_t> found;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((f.key == key && !found ? void(found = i) : void(), ++i), ...); },
               Record<R>::fields);
    return found;
}

template<Described R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
}

// ---------------------------------------------------------------- codecs

template<>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    static void read(Reader& r, std::string& out) {
        if (r.peek() != Reader::Kind::string) r.fail_invalid_type(expected);
        out = r.read_string();
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template<>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static void read(Reader& r, bool& out) {
        if (r.peek() != Reader::Kind::boolean) r.fail_invalid_type(expected);
        out = r.read_bool();
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template<class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

[[noreturn]] void fail_integer_value(Reader& r, const Number& n, std::string_view expected);

template<class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
    static constexpr std::string_view expected = integer_name<T>();
    static void read(Reader& r, T& out) {
        if (r.peek() != Reader::Kind::number) r.fail_invalid_type(expected);
        Number n = r.read_number();
        using L = std::numeric_limits<T>;
        switch (n.kind) {
            case Number::Kind::unsigned_int:
                if (n.u > static_cast<std::uint64_t>(L::max())) fail_integer_value(r, n, expected);
                out = static_cast<T>(n.u);
                return;
            case Number::Kind::signed_int:
                if constexpr (std::is_unsigned_v<T>) {
                    if (n.i != 0) fail_integer_value(r, n, expected);  // "-0" reads as 0
                    out = 0;
                } else {
                    if (n.i < static_cast<std::int64_t>(L::min())) fail_integer_value(r, n, expected);
                    out = static_cast<T>(n.i);
                }
                return;
            case Number::Kind::floating:
                r.fail("invalid type: " + describe_number_value(n) + ", expected " + std::string(expected));
        }
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_unsigned_v<T>) w.unsigned_integer(v);
        else w.integer(v);
    }
};

template<class T>
    requires std::is_floating_point_v<T>
struct Codec<T> {
    static constexpr std::string_view expected = std::is_same_v<T, float> ? "f32" : "f64";
    static void read(Reader& r, T& out) {
        if (r.peek() != Reader::Kind::number) r.fail_invalid_type(expected);
        Number n = r.read_number();
        switch (n.kind) {
            case Number::Kind::unsigned_int: out = static_cast<T>(n.u); break;
            case Number::Kind::signed_int: out = static_cast<T>(n.i); break;
            case Number::Kind::floating: out = static_cast<T>(n.f); break;
        }
    }
    static void write(Writer& w, T v) { w.floating(v); }
};

template<class T>
struct Codec<std::optional<T>> {
    static constexpr std::string_view expected = Codec<T>::expected;
    static void read(Reader& r, std::optional<T>& out) {
        if (r.peek() == Reader::Kind::null) {
            r.read_null();
            out.reset();
            return;
        }
        T v{};
        Codec<T>::read(r, v);
        out = std::move(v);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

template<class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expected = "a sequence";
    static void read(Reader& r, std::vector<T>& out) {
        if (r.peek() != Reader::Kind::array) r.fail_invalid_type(expected);
        out.clear();
        r.begin_array();
        while (r.next_element()) {
            T v{};
            Codec<T>::read(r, v);
            out.push_back(std::move(v));
        }
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
};

// A map keyed by text; a repeated key keeps its last value.
template<class T>
struct Codec<std::map<std::string, T>> {
    static constexpr std::string_view expected = "a map";
    static void read(Reader& r, std::map<std::string, T>& out) {
        if (r.peek() != Reader::Kind::object) r.fail_invalid_type(expected);
        out.clear();
        r.begin_object();
        while (auto k = r.next_key()) {
            T v{};
            Codec<T>::read(r, v);
            out.insert_or_assign(std::move(*k), std::move(v));
        }
    }
    static void write(Writer& w, const std::map<std::string, T>& v) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
};

// Any JSON value, kept as it is (a repeated key keeps its last value).
template<>
struct Codec<nlohmann::json> {
    static constexpr std::string_view expected = "any valid JSON value";
    static void read(Reader& r, nlohmann::json& out) { r.read_any(out); }
    static void write(Writer& w, const nlohmann::json& v);
};

std::string struct_text(std::string_view name);                             // "struct X"
std::string struct_length_text(std::string_view name, std::size_t count);   // "struct X with N elements"

template<Described R>
struct Codec<R> {
    static constexpr std::size_t count = field_count<R>();

    static void read(Reader& r, R& out) {
        auto kind = r.peek();
        if (kind == Reader::Kind::object) read_object(r, out);
        else if (kind == Reader::Kind::array) read_array(r, out);
        else r.fail_invalid_type(struct_text(Record<R>::name));
    }

    static void read_object(Reader& r, R& out) {
        bool seen[count] = {};
        r.begin_object();
        while (auto key = r.next_key()) {
            bool matched = false;
            std::size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    ((!matched && f.key == *key ? (read_field(r, out, f, seen[i]), matched = true) : false, ++i), ...);
                },
                Record<R>::fields);
            if (!matched) r.skip_value();
        }
        std::size_t i = 0;
        std::apply([&](const auto&... f) { (fill_missing(r, out, f, seen[i++]), ...); }, Record<R>::fields);
    }

    static void read_array(Reader& r, R& out) {
        r.begin_array();
        bool ended = false;
        std::size_t i = 0;
        std::apply([&](const auto&... f) { (read_positional(r, out, f, i++, ended), ...); }, Record<R>::fields);
        if (!ended) r.end_array_exact();
    }

    static void write(Writer& w, const R& v) {
        w.begin_object();
        std::apply(
            [&](const auto&... f) {
                ((w.key(f.key), Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::write(w, v.*(f.member))),
                 ...);
            },
            Record<R>::fields);
        w.end_object();
    }

private:
    template<class F>
    static void read_field(Reader& r, R& out, const F& f, bool& seen) {
        if (seen) r.fail("duplicate field `" + std::string(f.key) + "`");
        seen = true;
        Codec<typename F::member_type>::read(r, out.*(f.member));
    }

    template<class F>
    static void fill_missing(Reader& r, R& out, const F& f, bool seen) {
        if (seen) return;
        if (f.make_default) {
            out.*(f.member) = f.make_default();
        } else if constexpr (is_optional<typename F::member_type>::value) {
            (out.*(f.member)).reset();
        } else {
            r.fail("missing field `" + std::string(f.key) + "`");
        }
    }

    template<class F>
    static void read_positional(Reader& r, R& out, const F& f, std::size_t index, bool& ended) {
        if (!ended && r.next_element()) {
            Codec<typename F::member_type>::read(r, out.*(f.member));
            return;
        }
        ended = true;
        if (f.make_default) out.*(f.member) = f.make_default();
        else r.fail("invalid length " + std::to_string(index) + ", expected " +
                    struct_length_text(Record<R>::name, count));
    }
};

// ---------------------------------------------------------------- entry points

std::string format_error(const ReadError& e, bool with_position);

// Reads one whole document as T: leading and trailing whitespace only.
template<class T>
std::expected<T, std::string> read(std::string_view text) {
    try {
        Reader r(text);
        T value{};
        Codec<T>::read(r, value);
        r.finish();
        return value;
    } catch (const ReadError& e) {
        return std::unexpected(format_error(e, true));
    }
}

// Reads T from an already parsed value (repeated keys were already merged
// by that parse). Errors carry no position.
std::string dump_for_reading(const nlohmann::json& value);
template<class T>
std::expected<T, std::string> read_value(const nlohmann::json& value) {
    std::string text = dump_for_reading(value);
    try {
        Reader r(text, false);
        T out{};
        Codec<T>::read(r, out);
        r.finish();
        return out;
    } catch (const ReadError& e) {
        return std::unexpected(format_error(e, false));
    }
}

template<class T>
void write(Writer& w, const T& value) {
    Codec<T>::write(w, value);
}

// Two-space indent, "[]" and "{}" for empty containers, no final newline.
template<class T>
std::string write_pretty(const T& value) {
    Writer w(true);
    Codec<T>::write(w, value);
    return w.take();
}

// A document whose keys keep their insertion order (log details): the same text rules,
// ill-formed UTF-8 included.
std::string write_compact(const nlohmann::ordered_json& value);

// No whitespace at all.
template<class T>
std::string write_compact(const T& value) {
    Writer w(false);
    Codec<T>::write(w, value);
    return w.take();
}

}  // namespace pelorin::runtime::json
