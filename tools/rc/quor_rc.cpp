// quor_rc: compiles the string tables of a resource script into the C++ source
// of a module's resource section.
//
//   quor_rc input.rc output.cpp
//
// The script (UTF-8) holds LANGUAGE lines and STRINGTABLE blocks:
//
//   LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US      (or numbers: LANGUAGE 9, 1)
//   STRINGTABLE
//   {                                              (or BEGIN ... END)
//       101, "first part\n" "second part"
//       102  "the comma is optional"
//   }
//
// Strings take the escapes \n \r \t \0 \a \" \' \\ and \xH..H (one to four hex
// digits: one UTF-16 code unit); adjacent literals are joined. Comments are
// // and /* */. Any error names its line and ends with exit status 1, and no
// output file is written then.
//
// The output defines extern "C" const unsigned char __quor_resources[], which
// platform/user/resource.cpp reads. Layout, all numbers little-endian, the
// array aligned to 4 bytes:
//
//   "QRS1"  u32 entry count
//   per entry: u32 id, u16 language, u16 length (UTF-16 units), the text as
//   UTF-16LE, one 0 unit, zero padding to a multiple of 4 bytes.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Turns a resource script into a C++ array in three steps: parse pulls tokens from the lexer and
// builds a list of entries, encode lays them out as bytes, and source_text prints those bytes as
// source. A fault in the script is thrown as this type by the lexer or the parser, and main alone
// catches it and prints it with file and line. Parsing ends before any output is opened, so a
// faulty script leaves an earlier output file untouched.
struct script_error {
    int line;
    std::string message;
};

// Symbolic language names the scripts may use; the id is
// (sublanguage << 10) | primary language.
struct lang_name {
    const char *name;
    unsigned value;
};
constexpr lang_name primary_names[] = {
    {"LANG_NEUTRAL", 0x00},
    {"LANG_ENGLISH", 0x09},
};
// Several names may share a value, since the lookup goes by name: SUBLANG_DEFAULT and
// SUBLANG_ENGLISH_US both give 1.
constexpr lang_name sub_names[] = {
    {"SUBLANG_NEUTRAL", 0x00},
    {"SUBLANG_DEFAULT", 0x01},
    {"SUBLANG_SYS_DEFAULT", 0x02},
    {"SUBLANG_ENGLISH_US", 0x01},
    {"SUBLANG_ENGLISH_UK", 0x02},
};

enum class tok { end, word, number, string, comma, lbrace, rbrace };

// Only the field that belongs to type is filled. line is where the token starts, so for a joined
// string it is the line of the first literal.
struct token {
    tok type = tok::end;
    int line = 0;
    std::string text;      // word
    unsigned long value = 0;  // number
    std::u16string str;    // string (adjacent literals already joined)
};

class lexer {
public:
    explicit lexer(std::string src) : s_(std::move(src))
    {
        // Editors that save UTF-8 with a byte-order mark put it first.
        if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0)
            pos_ = 3;
    }

    // At the end of the source pos_ stays put and each further call returns an end token again, so
    // the parser may ask for a token without checking first.
    token next()
    {
        skip_blanks();
        token t;
        t.line = line_;
        if (pos_ >= s_.size())
            return t;
        char c = s_[pos_];
        if (c == ',') { pos_++; t.type = tok::comma; return t; }
        if (c == '{') { pos_++; t.type = tok::lbrace; return t; }
        if (c == '}') { pos_++; t.type = tok::rbrace; return t; }
        if (c == '"') {
            t.type = tok::string;
            // Blanks, newlines and comments may stand between two literals, so a long string can
            // run over several lines. Each literal is appended to the same t.str.
            do {
                string_literal(t.str);
                skip_blanks();
            } while (pos_ < s_.size() && s_[pos_] == '"');
            return t;
        }
        if (c >= '0' && c <= '9') {
            size_t start = pos_;
            // Letters are taken along so that 12ab is reported as one bad number and not read as
            // 12 followed by a word.
            while (pos_ < s_.size() && isalnum(static_cast<unsigned char>(s_[pos_])))
                pos_++;
            std::string digits = s_.substr(start, pos_ - start);
            char *end = nullptr;
            // strtoul sets errno on overflow but does not clear it on success, so an old value
            // would look like a failure.
            errno = 0;
            // Base 0 lets the prefix decide: 0x1F is 31 and 010 is octal 8. In 09 the conversion
            // stops at the 9, so *end is not null and the number is refused.
            t.value = strtoul(digits.c_str(), &end, 0);
            if (*end || errno)
                throw script_error{line_, "bad number '" + digits + "'"};
            t.type = tok::number;
            return t;
        }
        if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t start = pos_;
            while (pos_ < s_.size() && (isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
                pos_++;
            t.type = tok::word;
            t.text = s_.substr(start, pos_ - start);
            // Both spellings of a block become the same tokens, so the parser knows one form and
            // also accepts BEGIN closed by }. The match is case-sensitive.
            if (t.text == "BEGIN") t.type = tok::lbrace;
            else if (t.text == "END") t.type = tok::rbrace;
            return t;
        }
        throw script_error{line_, std::string("unexpected character '") + c + "'"};
    }

private:
    // The only place where line_ grows; a raw newline inside a string is an error, so the count
    // cannot slip there.
    void skip_blanks()
    {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '\n') { line_++; pos_++; }
            else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') pos_++;
            else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
                // Stops in front of the newline, which the next round then counts.
                while (pos_ < s_.size() && s_[pos_] != '\n')
                    pos_++;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
                // An unclosed comment runs to the end of the source, so the error names the line
                // where it opened.
                int start = line_;
                pos_ += 2;
                while (pos_ + 1 < s_.size() && !(s_[pos_] == '*' && s_[pos_ + 1] == '/')) {
                    if (s_[pos_] == '\n')
                        line_++;
                    pos_++;
                }
                if (pos_ + 1 >= s_.size())
                    throw script_error{start, "unterminated comment"};
                pos_ += 2;
            } else {
                // A single slash ends up here too, and next then reports it as an unexpected
                // character.
                break;
            }
        }
    }

    static int hex_value(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // One UTF-8 character of the source at pos_, appended as UTF-16.
    void utf8_char(std::u16string &out)
    {
        auto *p = reinterpret_cast<const unsigned char *>(s_.data()) + pos_;
        size_t left = s_.size() - pos_;
        unsigned c = p[0];
        size_t len;
        // min is the smallest value that needs this many bytes. It exposes overlong forms: C0 80
        // decodes to 0, which is below 0x80, and is refused.
        char32_t v, min;
        if (c < 0x80) { len = 1; v = c; min = 0; }
        else if ((c & 0xE0) == 0xC0) { len = 2; v = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; v = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { len = 4; v = c & 0x07; min = 0x10000; }
        else throw script_error{line_, "invalid UTF-8 in string"};
        // Checked before the loop, which would otherwise read past the end of the source when a
        // character is cut off.
        if (left < len)
            throw script_error{line_, "invalid UTF-8 in string"};
        for (size_t i = 1; i < len; i++) {
            if ((p[i] & 0xC0) != 0x80)
                throw script_error{line_, "invalid UTF-8 in string"};
            // Each further byte adds six bits. E2 82 AC starts with v = 2, then 2 * 64 + 2 = 130,
            // then 130 * 64 + 44 = 8364, which is U+20AC.
            v = (v << 6) | (p[i] & 0x3F);
        }
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            throw script_error{line_, "invalid UTF-8 in string"};
        pos_ += len;
        // Values beyond 16 bits become a surrogate pair. For U+1F600 the rest is 0xF600; its upper
        // bits give 0x3D and its lower ten 0x200, so the units are D83D DE00. Such a character
        // counts as two units in the length.
        if (v >= 0x10000) {
            v -= 0x10000;
            out.push_back(char16_t(0xD800 + (v >> 10)));
            out.push_back(char16_t(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(char16_t(v));
        }
    }

    // Expects pos_ at the opening quote and leaves it behind the closing one. It appends to out
    // without clearing it, which is how adjacent literals get joined.
    void string_literal(std::u16string &out)
    {
        pos_++;  // opening quote
        for (;;) {
            if (pos_ >= s_.size() || s_[pos_] == '\n')
                throw script_error{line_, "unterminated string"};
            char c = s_[pos_];
            if (c == '"') {
                pos_++;
                return;
            }
            if (c != '\\') {
                utf8_char(out);
                continue;
            }
            pos_++;
            if (pos_ >= s_.size())
                throw script_error{line_, "unterminated string"};
            char e = s_[pos_++];
            switch (e) {
            case 'n': out.push_back(u'\n'); break;
            case 'r': out.push_back(u'\r'); break;
            case 't': out.push_back(u'\t'); break;
            case 'a': out.push_back(u'\a'); break;
            // Takes no further digits: \01 is a null unit followed by the character 1. A null may
            // therefore stand inside a text, and the stored length, not the first null, tells
            // where it ends.
            case '0': out.push_back(u'\0'); break;
            case '"': out.push_back(u'"'); break;
            case '\'': out.push_back(u'\''); break;
            case '\\': out.push_back(u'\\'); break;
            case 'x': {
                unsigned v = 0;
                int digits = 0;
                // Stops after four digits, so \x20AC5 is U+20AC and then the character 5. Fewer
                // digits swallow any hex digit that follows: \x41B is the single unit 0x041B,
                // while "\x41" "B" gives A and B.
                while (digits < 4 && pos_ < s_.size() && hex_value(s_[pos_]) >= 0) {
                    v = v * 16 + unsigned(hex_value(s_[pos_++]));
                    digits++;
                }
                if (!digits)
                    throw script_error{line_, "\\x without hex digits"};
                // The unit is taken as written, so a surrogate pair can also be spelled as two
                // escapes.
                out.push_back(char16_t(v));
                break;
            }
            default:
                throw script_error{line_, std::string("unknown escape '\\") + e + "'"};
            }
        }
    }

    std::string s_;
    size_t pos_ = 0;
    int line_ = 1;
};

struct entry {
    unsigned id;
    unsigned language;
    std::u16string text;
};

unsigned language_part(const token &t, const lang_name *names, size_t count, unsigned limit)
{
    if (t.type == tok::number) {
        // The caller's limits, 0x400 and 0x40, hold the parts to 10 and 6 bits, so they cannot
        // overlap when combined and the result fits the u16 of the output.
        if (t.value >= limit)
            throw script_error{t.line, "language value out of range"};
        return unsigned(t.value);
    }
    if (t.type == tok::word) {
        for (size_t i = 0; i < count; i++)
            if (t.text == names[i].name)
                return names[i].value;
        throw script_error{t.line, "unknown language name '" + t.text + "'"};
    }
    throw script_error{t.line, "language expected"};
}

std::vector<entry> parse(const std::string &src)
{
    lexer lex(src);
    std::vector<entry> entries;
    // The key includes the language, so one id may appear once in each language. The line is kept
    // for the message about a duplicate.
    std::map<std::pair<unsigned, unsigned>, int> seen;  // (id, language) -> line
    // Stays in force over all following tables until the next LANGUAGE line, which may stand only
    // between tables.
    unsigned language = 0;  // neutral until a LANGUAGE line
    for (token t = lex.next(); t.type != tok::end; t = lex.next()) {
        if (t.type == tok::word && t.text == "LANGUAGE") {
            unsigned primary = language_part(lex.next(), primary_names, std::size(primary_names), 0x400);
            token comma = lex.next();
            if (comma.type != tok::comma)
                throw script_error{comma.line, "',' expected between language and sublanguage"};
            unsigned sub = language_part(lex.next(), sub_names, std::size(sub_names), 0x40);
            // US English, for example, is (1 << 10) | 9 = 1033, or 0x409.
            language = (sub << 10) | primary;
            continue;
        }
        if (t.type == tok::word && t.text == "STRINGTABLE") {
            token open = lex.next();
            if (open.type != tok::lbrace)
                throw script_error{open.line, "'{' or BEGIN expected after STRINGTABLE"};
            for (;;) {
                token id = lex.next();
                if (id.type == tok::rbrace)
                    break;
                // Without this check a missing closing brace would be reported as a missing string
                // id.
                if (id.type == tok::end)
                    throw script_error{id.line, "STRINGTABLE not closed"};
                if (id.type != tok::number)
                    throw script_error{id.line, "string id expected"};
                if (id.value > 0xFFFF)
                    throw script_error{id.line, "string id out of range (0 to 65535)"};
                token text = lex.next();
                if (text.type == tok::comma)
                    text = lex.next();
                if (text.type != tok::string)
                    throw script_error{text.line, "string expected after id " + std::to_string(id.value)};
                // The length is written as a u16, so a longer text would lose its upper bits in
                // put16.
                if (text.str.size() > 0xFFFF)
                    throw script_error{text.line, "string longer than 65535 units"};
                auto key = std::make_pair(unsigned(id.value), language);
                if (auto it = seen.find(key); it != seen.end())
                    throw script_error{id.line, "string id " + std::to_string(id.value) +
                                                    " already defined on line " + std::to_string(it->second)};
                seen[key] = id.line;
                // The text is moved out of the token, which is not used again.
                entries.push_back({unsigned(id.value), language, std::move(text.str)});
            }
            continue;
        }
        throw script_error{t.line, t.type == tok::word ? "unknown statement '" + t.text + "'"
                                                       : std::string("statement expected")};
    }
    return entries;
}

void put16(std::vector<unsigned char> &out, unsigned v)
{
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

void put32(std::vector<unsigned char> &out, unsigned long v)
{
    // The low half goes first, and put16 does the same with its bytes: 0x12345678 is written as 78
    // 56 34 12.
    put16(out, unsigned(v & 0xFFFF));
    put16(out, unsigned((v >> 16) & 0xFFFF));
}

std::vector<unsigned char> encode(const std::vector<entry> &entries)
{
    std::vector<unsigned char> out = {'Q', 'R', 'S', '1'};
    put32(out, entries.size());
    for (const entry &e : entries) {
        put32(out, e.id);
        put16(out, e.language);
        // The length leaves out the closing 0 unit and the padding, so a reader has to add both to
        // find the next entry.
        put16(out, unsigned(e.text.size()));
        for (char16_t c : e.text)
            put16(out, c);
        put16(out, 0);
        // The header takes 8 bytes and each entry is filled up to a multiple of 4, so every entry
        // starts aligned. A text of two units takes 8 + 4 + 2 = 14 bytes and gets two zeros, 16 in
        // all.
        while (out.size() % 4)
            out.push_back(0);
    }
    return out;
}

std::string source_text(const std::vector<unsigned char> &data, const std::string &input)
{
    std::ostringstream s;
    // A const array is local to its source file in C++ unless declared otherwise; extern "C" on
    // the declaration itself gives it external linkage. The used attribute keeps it even though
    // nothing in that file refers to it. A script without strings still gives the 8 header bytes,
    // so the array is never empty.
    s << "// String table compiled by quor_rc from " << input << ".\n"
      << "extern \"C\" __attribute__((visibility(\"default\"), used, aligned(4)))\n"
      << "const unsigned char __quor_resources[" << data.size() << "] = {";
    for (size_t i = 0; i < data.size(); i++) {
        if (i % 16 == 0)
            s << "\n   ";
        // The cast prints the byte as a number; an unsigned char would go out as a character.
        s << ' ' << unsigned(data[i]) << ',';
    }
    s << "\n};\n";
    return s.str();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: quor_rc input.rc output.cpp\n");
        // Wrong usage ends with 2, which a build can tell from the 1 of a failed compilation.
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "%s: cannot open: %s\n", argv[1], strerror(errno));
        return 1;
    }
    std::stringstream buf;
    buf << in.rdbuf();

    std::vector<entry> entries;
    try {
        entries = parse(buf.str());
    } catch (const script_error &e) {
        fprintf(stderr, "%s:%d: error: %s\n", argv[1], e.line, e.message.c_str());
        return 1;
    }

    // Written beside the target and renamed, so that a failed run never leaves
    // a half-written source for the build to pick up.
    std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << source_text(encode(entries), argv[1]);
        // Closing writes out what is still buffered, so a full disk shows in the stream state
        // before the test below and not after the rename.
        out.close();
        if (!out) {
            fprintf(stderr, "%s: cannot write\n", tmp.c_str());
            remove(tmp.c_str());
            return 1;
        }
    }
    // The temporary file lies in the target's own folder, so this replaces the old output in one
    // step.
    if (rename(tmp.c_str(), argv[2]) != 0) {
        fprintf(stderr, "%s: cannot write: %s\n", argv[2], strerror(errno));
        remove(tmp.c_str());
        return 1;
    }
    return 0;
}
