/*
 * Reads JSON text in one forward pass and writes JSON text piece by piece, building a tree only in
 * read_any. A caller of Reader asks peek for the kind of the next value and then calls the
 * matching read or begin method; next_element and next_key drive the loops and close the container
 * themselves at its end. Errors leave as a thrown ReadError with line and column. Writer appends
 * to one string and uses a stack of open containers to place commas and line breaks.
 */
#include "runtime/json_record.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/time_text.hpp"
#include "runtime/utf8.hpp"

namespace pelorin::runtime::json {

namespace {

// Bounds the recursion of skip_value and read_any, so deeply nested input ends in an error and not
// in stack exhaustion.
constexpr int max_depth = 128;

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Debug-style quoting used in "invalid type: string \"...\"" texts.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Expects a code point up to 0x10FFFF that is no surrogate; read_string has joined or refused
// those before it calls. U+20AC becomes the bytes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the valid UTF-8 sequence at s[pos], or 0.
std::size_t utf8_length(std::string_view s, std::size_t pos) {
    auto b = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(s[i]); };
    unsigned c = b(pos);
    std::size_t n;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, so two-byte
    // sequences need no range check below.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (pos + n > s.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(pos + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(pos + i) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
    // ED A0 80 to 0xD800 and F4 90 80 80 to 0x110000.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

// Rust-like display of a float: shortest digits, never an exponent, ".0" kept.
std::string float_display(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    // Without an exponent the largest doubles take 309 digits and the smallest a little over 320
    // characters, so 400 leaves room for the sign too.
    std::array<char, 400> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed);
    std::string s(buf.data(), end);
    // Keeps a whole float distinct from an integer in messages: 3 is shown as 3.0.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string describe_number_value(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_int: return fmt::format("integer `{}`", n.u);
        case Number::Kind::signed_int: return fmt::format("integer `{}`", n.i);
        case Number::Kind::floating: break;
    }
    return fmt::format("floating point `{}`", float_display(n.f));
}

// Always throws. With n.u = 300 and expected "u8" the message is: invalid value: integer `300`,
// expected u8.
void fail_integer_value(Reader& r, const Number& n, std::string_view expected) {
    r.fail("invalid value: " + describe_number_value(n) + ", expected " + std::string(expected));
}

std::string struct_text(std::string_view name) { return "struct " + std::string(name); }

std::string struct_length_text(std::string_view name, std::size_t count) {
    return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

std::string format_error(const ReadError& e, bool with_position) {
    if (!with_position) return e.message;
    return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

// ---------------------------------------------------------------- Reader

Reader::Reader(std::string_view text, bool with_position) : text_(text), with_position_(with_position) {}

// The cast keeps bytes from 0x80 up positive, so that byte 0xFF cannot be mistaken for the -1 that
// marks the end.
int Reader::peek_char() { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

// Does not check for the end, so callers must have seen a byte first. Newlines have to be consumed
// through here, or the line and column of later errors would be off.
char Reader::next_char() {
    char c = text_[pos_++];
    if (c == '\n') {
        ++line_;
        line_start_ = pos_;
    }
    return c;
}

void Reader::skip_ws() {
    while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) next_char();
}

// Columns count bytes, not characters. Without `at_peek` the column is that of the last byte
// consumed; with it, that of the next one. In "[1 2]" the stray 2 is met with three bytes consumed
// and reported at column 4. At the end of the text there is no next byte, so nothing is added.
void Reader::syntax(std::string message, bool at_peek) {
    std::size_t column = pos_ - line_start_;
    if (at_peek && pos_ < text_.size()) ++column;
    throw ReadError{std::move(message), line_, column};
}

void Reader::fail(std::string message) { syntax(std::move(message), false); }

void Reader::fail_at_peek(std::string message) { syntax(std::move(message), true); }

// next_key leaves the colon unread and only sets the flag; the next peek settles it here. A
// missing colon is therefore reported when the value is asked for, not when the key is returned.
void Reader::consume_pending_colon() {
    if (!pending_colon_) return;
    skip_ws();
    int c = peek_char();
    if (c == ':') {
        next_char();
        pending_colon_ = false;
        return;
    }
    if (c < 0) fail("EOF while parsing an object");
    fail_at_peek("expected `:`");
}

void Reader::enter() {
    if (++depth_ > max_depth) fail("recursion limit exceeded");
}

// Judges by the first byte alone, so the read methods may still fail on the rest. Calling it again
// before reading changes nothing: the colon flag is cleared and the whitespace is gone by then.
// That is why each read method can call it for itself.
Reader::Kind Reader::peek() {
    consume_pending_colon();
    skip_ws();
    int c = peek_char();
    switch (c) {
        case -1: fail("EOF while parsing a value");
        case 'n': return Kind::null;
        case 't':
        case 'f': return Kind::boolean;
        case '"': return Kind::string;
        case '[': return Kind::array;
        case '{': return Kind::object;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return Kind::number;
            fail_at_peek("expected value");
    }
}

// The result of peek is ignored here; the call is needed to pass the colon and whitespace. The
// letters are then checked one by one, so "nul" at the end of the text reports EOF and "nulx"
// points at the x.
void Reader::read_null() {
    peek();
    for (char want : std::string_view("null")) {
        int c = peek_char();
        if (c < 0) fail("EOF while parsing a value");
        if (c != want) fail_at_peek("expected ident");
        next_char();
    }
}

bool Reader::read_bool() {
    peek();
    // Whatever does not start with t is matched against "false", so a value of another kind fails
    // on its first byte.
    bool value = peek_char() == 't';
    for (char want : std::string_view(value ? "true" : "false")) {
        int c = peek_char();
        if (c < 0) fail("EOF while parsing a value");
        if (c != want) fail_at_peek("expected ident");
        next_char();
    }
    return value;
}

// Walks the JSON grammar by hand before converting, because from_chars is laxer and would accept
// forms such as 01, 1. or inf. Integers that fit 64 bits keep an integer kind; a fraction or an
// exponent makes the number floating, even for 1e2.
Number Reader::read_number() {
    peek();
    std::size_t start = pos_;
    bool negative = false;
    if (peek_char() == '-') {
        negative = true;
        next_char();
    }
    auto digit = [&] {
        int c = peek_char();
        return c >= '0' && c <= '9';
    };
    if (!digit()) {
        if (peek_char() < 0) fail("EOF while parsing a value");
        fail_at_peek("invalid number");
    }
    if (peek_char() == '0') {
        next_char();
        if (digit()) fail_at_peek("invalid number");
    } else {
        while (digit()) next_char();
    }
    bool is_float = false;
    if (peek_char() == '.') {
        is_float = true;
        next_char();
        if (!digit()) {
            if (peek_char() < 0) fail("EOF while parsing a value");
            fail_at_peek("invalid number");
        }
        while (digit()) next_char();
    }
    if (peek_char() == 'e' || peek_char() == 'E') {
        is_float = true;
        next_char();
        if (peek_char() == '+' || peek_char() == '-') next_char();
        if (!digit()) {
            if (peek_char() < 0) fail("EOF while parsing a value");
            fail_at_peek("invalid number");
        }
        while (digit()) next_char();
    }
    std::string_view tok = text_.substr(start, pos_ - start);
    Number n;
    if (!is_float) {
        // from_chars accepts no minus sign for an unsigned type, so the magnitude is parsed alone
        // and the sign is applied afterwards.
        std::string_view mag = negative ? tok.substr(1) : tok;
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(mag.data(), mag.data() + mag.size(), u);
        if (ec == std::errc{} && p == mag.data() + mag.size()) {
            if (!negative) {
                n.kind = Number::Kind::unsigned_int;
                n.u = u;
                return n;
            }
            // The negative range reaches one further than the positive: -9223372036854775808 still
            // fits, while -9223372036854775809 falls through to the float path.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                n.kind = Number::Kind::signed_int;
                // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum
                // is assigned directly.
                n.i = u == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                          ? std::numeric_limits<std::int64_t>::min()
                          : -static_cast<std::int64_t>(u);
                return n;
            }
        }
        // Beyond 64 bits: held as a float.
    }
    double f = 0;
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), f);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is refused.
        auto e = tok.find_first_of("eE");
        // from_chars gives the same error for both cases, so the sign of the exponent tells them
        // apart: 1e-400 reads as 0.0 and 1e400 fails.
        bool tiny = e != std::string_view::npos && e + 1 < tok.size() && tok[e + 1] == '-';
        if (!tiny) fail("number out of range");
        f = negative ? -0.0 : 0.0;
    }
    n.kind = Number::Kind::floating;
    n.f = f;
    return n;
}

// Takes the next byte as the opening quote without checking it; the caller must know from peek
// that a string follows. The result is decoded and valid UTF-8, since raw sequences are checked
// and escapes are encoded from whole code points.
std::string Reader::read_string() {
    peek();
    next_char();  // opening quote
    std::string out;
    for (;;) {
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            next_char();
            return out;
        }
        if (c == '\\') {
            next_char();
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            char e = next_char();
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto hex4 = [&]() -> std::uint32_t {
                        std::uint32_t v = 0;
                        for (int i = 0; i < 4; ++i) {
                            if (pos_ >= text_.size()) fail("EOF while parsing a string");
                            char h = next_char();
                            v <<= 4;
                            if (h >= '0' && h <= '9') v |= h - '0';
                            else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
                            else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
                            else fail("invalid escape");
                        }
                        return v;
                    };
                    std::uint32_t cp = hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                            fail("unexpected end of hex escape");
                        next_char();
                        next_char();
                        std::uint32_t lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail("invalid escape");
            }
            continue;
        }
        if (c < 0x20) {
            // Consumed before failing so that the reported position takes in the offending byte.
            next_char();
            fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            next_char();
            continue;
        }
        std::size_t n = utf8_length(text_, pos_);
        if (n == 0) {
            next_char();
            fail("invalid unicode code point");
        }
        out.append(text_.substr(pos_, n));
        // Advancing without next_char is fine here, as a multi-byte sequence cannot contain a
        // newline.
        pos_ += n;
    }
}

// Pushes one flag per open container, which next_element or end_array_exact pops together with the
// depth count. The bracket itself is not checked; the caller must have seen Kind::array.
void Reader::begin_array() {
    peek();
    enter();
    next_char();
    first_.push_back(true);
}

// After true the caller must read or skip exactly one value before calling again. After false the
// array is closed and its flag popped, so a further call would act on the enclosing container.
bool Reader::next_element() {
    skip_ws();
    int c = peek_char();
    if (c < 0) fail("EOF while parsing a list");
    if (first_.back()) {
        if (c == ']') {
            next_char();
            first_.pop_back();
            leave();
            return false;
        }
        // Nothing is consumed for the first element; in "[,1]" the comma is left for the next
        // peek, which refuses it.
        first_.back() = false;
        return true;
    }
    if (c == ']') {
        next_char();
        first_.pop_back();
        leave();
        return false;
    }
    if (c != ',') fail_at_peek("expected `,` or `]`");
    next_char();
    skip_ws();
    if (peek_char() == ']') fail_at_peek("trailing comma");
    return true;
}

// Ends an array whose elements the caller has counted itself: after two values of [1,2,3] the
// second comma is refused as trailing characters.
void Reader::end_array_exact() {
    skip_ws();
    int c = peek_char();
    if (c == ']') {
        next_char();
        first_.pop_back();
        leave();
        return;
    }
    if (c < 0) fail("EOF while parsing a list");
    fail_at_peek("trailing characters");
}

void Reader::begin_object() {
    peek();
    enter();
    next_char();
    first_.push_back(true);
}

// Works like next_element, with nullopt as the end of the object. Duplicate keys are returned as
// they come, so handling them is up to the caller.
std::optional<std::string> Reader::next_key() {
    skip_ws();
    int c = peek_char();
    if (c < 0) fail("EOF while parsing an object");
    if (c == '}') {
        next_char();
        first_.pop_back();
        leave();
        return std::nullopt;
    }
    if (!first_.back()) {
        if (c != ',') fail_at_peek("expected `,` or `}`");
        next_char();
        skip_ws();
        c = peek_char();
        if (c == '}') fail_at_peek("trailing comma");
        if (c < 0) fail("EOF while parsing a value");
    }
    first_.back() = false;
    if (c != '"') fail_at_peek("key must be a string");
    std::string key = read_string();
    // Set only after the key has been read, because read_string calls peek, which would otherwise
    // look for the colon in front of the key.
    pending_colon_ = true;
    return key;
}

// Parses the value in full and drops the result, so malformed text inside a skipped value still
// fails.
void Reader::skip_value() {
    switch (peek()) {
        case Kind::null: read_null(); break;
        case Kind::boolean: read_bool(); break;
        case Kind::number: read_number(); break;
        case Kind::string: read_string(); break;
        case Kind::array:
            begin_array();
            while (next_element()) skip_value();
            break;
        case Kind::object:
            begin_object();
            while (next_key()) skip_value();
            break;
    }
}

void Reader::read_any(nlohmann::json& out) {
    switch (peek()) {
        case Kind::null:
            read_null();
            out = nullptr;
            break;
        case Kind::boolean: out = read_bool(); break;
        case Kind::number: {
            Number n = read_number();
            if (n.kind == Number::Kind::unsigned_int) out = n.u;
            else if (n.kind == Number::Kind::signed_int) out = n.i;
            else out = n.f;
            break;
        }
        case Kind::string: out = read_string(); break;
        case Kind::array:
            out = nlohmann::json::array();
            begin_array();
            while (next_element()) {
                nlohmann::json v;
                read_any(v);
                out.push_back(std::move(v));
            }
            break;
        case Kind::object:
            out = nlohmann::json::object();
            begin_object();
            while (auto k = next_key()) {
                nlohmann::json v;
                read_any(v);
                // On a duplicate key the last value wins: {"a":1,"a":2} gives 2.
                out[*k] = std::move(v);
            }
            break;
    }
}

// To be called after the outermost value; without it, text behind that value would go unnoticed.
void Reader::finish() {
    skip_ws();
    if (pos_ < text_.size()) fail_at_peek("trailing characters");
}

// Always throws. Scalars are read first, so the message can show them and the position lies behind
// them; arrays and objects stay unread and the position is their opening bracket. A malformed
// scalar gives its own syntax error instead.
void Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case Kind::null:
            read_null();
            found = "null";
            break;
        case Kind::boolean: found = fmt::format("boolean `{}`", read_bool()); break;
        case Kind::number: found = describe_number_value(read_number()); break;
        case Kind::string: found = "string " + debug_quoted(read_string()); break;
        case Kind::array: fail_at_peek(fmt::format("invalid type: sequence, expected {}", expected));
        case Kind::object: fail_at_peek(fmt::format("invalid type: map, expected {}", expected));
    }
    fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---------------------------------------------------------------- Writer

namespace {

void append_escaped_valid(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace

// The one place every text of a JSON document passes: outside bytes (a viewer's token,
// a header, a device name) may be anything, the document must stay valid UTF-8.
void append_escaped(std::string& out, std::string_view s) {
    // Text that is already valid goes straight through, without building a converted copy.
    if (is_valid_utf8(s)) append_escaped_valid(out, s);
    else append_escaped_valid(out, to_valid_utf8(s));
}

void append_escaped_lossy(std::string& out, std::string_view s) { append_escaped(out, s); }

// Indents two spaces per open container. The end methods pop their level before calling this,
// which lines the closing bracket up with the line that opened it.
void Writer::newline_indent() {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
}

// Must run before every key and value. A key has already written the comma and indent for its
// pair, so the value after it only clears the flag. Keys a and b with values 1 and 2 thus give
// {"a":1,"b":2}.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    auto& level = stack_.back();
    if (!level.empty) out_ += ',';
    level.empty = false;
    if (pretty_) newline_indent();
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({true, true});
}

void Writer::end_object() {
    // Needs an open object: on an empty stack back() is undefined. An object without members
    // closes as {} even in pretty mode.
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && pretty_) newline_indent();
    out_ += '}';
}

// Exactly one value has to follow; a second key in a row would be written without a comma.
void Writer::key(std::string_view k) {
    before_value();
    append_escaped(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::key_lossy(std::string_view k) { key(k); }

void Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({true, false});
}

void Writer::end_array() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && pretty_) newline_indent();
    out_ += ']';
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::floating(double v) {
    before_value();
    out_ += shortest_float(v);
}

// A separate overload keeps the value from being widened: 0.1f as a double is 0.10000000149011612.
void Writer::floating(float v) {
    before_value();
    out_ += shortest_float(v);
}

void Writer::string(std::string_view v) {
    before_value();
    append_escaped(out_, v);
}

void Writer::string_lossy(std::string_view v) { string(v); }

// The text is copied without a check or new indentation, so the caller must pass one complete JSON
// value.
void Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
}

// Recurses through the tree. Signed and unsigned integers take separate paths, so values above the
// int64_t maximum keep their digits.
void Codec<nlohmann::json>::write(Writer& w, const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object:
            w.begin_object();
            for (const auto& [k, e] : v.items()) {
                w.key(k);
                write(w, e);
            }
            w.end_object();
            break;
        case nlohmann::json::value_t::array:
            w.begin_array();
            for (const auto& e : v) write(w, e);
            w.end_array();
            break;
        case nlohmann::json::value_t::string: w.string(v.get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::boolean: w.boolean(v.get<bool>()); break;
        case nlohmann::json::value_t::number_integer: w.integer(v.get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: w.unsigned_integer(v.get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_float: w.floating(v.get<double>()); break;
        // Takes null as well as nlohmann's binary and discarded kinds, which have no JSON form.
        default: w.null(); break;
    }
}

std::string write_compact(const nlohmann::ordered_json& value) {
    // Indent -1 puts everything on one line, and false leaves non-ASCII text unescaped. With
    // `replace`, invalid UTF-8 becomes U+FFFD where the default handler would throw. Members keep
    // their insertion order.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_for_reading(const nlohmann::json& value) {
    // Same settings as write_compact, but this json type holds its members sorted by key.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pelorin::runtime::json
