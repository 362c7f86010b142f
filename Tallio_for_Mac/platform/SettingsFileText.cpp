#include "platform/SettingsFileText.h"

#include <QByteArray>
#include <QStringConverter>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace tallio {

namespace {

// --- keys: letters, digits, '_', '-' and '.' as they are; '/' as '\'; others as %XX or %UXXXX

constexpr char upperHex[] = "0123456789ABCDEF";

bool isKeyCharacter(char16_t ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' ||
           ch == '.';
}

void appendEscapedKey(const QString& key, std::string& out) {
    for (const QChar qch : key) {
        const char16_t ch = qch.unicode();
        if (ch == '/') {
            out += '\\';
        } else if (isKeyCharacter(ch)) {
            out += static_cast<char>(ch);
        } else if (ch <= 0xFF) {
            out += '%';
            out += upperHex[ch >> 4];
            out += upperHex[ch & 0xF];
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4) out += upperHex[(ch >> shift) & 0xF];
        }
    }
}

QString unescapedKey(std::string_view raw) {
    const QString decoded = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
    QString key;
    key.reserve(decoded.size());
    qsizetype i = 0;
    while (i < decoded.size()) {
        const QChar ch = decoded.at(i);
        if (ch == u'\\') {
            key += u'/';
            ++i;
            continue;
        }
        if (ch != u'%' || i == decoded.size() - 1) {
            key += ch;
            ++i;
            continue;
        }
        qsizetype first = i + 1;
        qsizetype digits = 2;
        if (decoded.at(first) == u'U') {
            ++first;
            digits = 4;
        }
        bool ok = first + digits <= decoded.size();
        const ushort code = ok ? QStringView(decoded).mid(first, digits).toUShort(&ok, 16) : 0;
        if (!ok) {
            key += u'%';
            ++i;
            continue;
        }
        key += QChar(code);
        i = first + digits;
    }
    return key;
}

// --- values

bool isHexDigit(uint32_t ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

void appendUtf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Writes a value's characters escaped as QSettings writes them: control characters (and, in the
// bytes form, everything from 0x7F) as escapes, other characters as UTF-8. A hexadecimal digit
// right after a numeric escape is escaped too, or it would read as part of it. A value, or each
// element of a list, is quoted when it holds a separator or starts or ends with a space.
//
// Two characters that QSettings's writer loses are escaped instead, so that what was read is
// what is written: U+FEFF where it would start the value's plain characters (QSettings's reader
// drops a byte-order mark there) and a surrogate without its pair (which has no UTF-8 form).
class ValueEscaper final {
public:
    explicit ValueEscaper(std::string& out) : out_(out), start_(out.size()) {}

    void add(char32_t ch, bool bytesForm) {
        if (ch == ';' || ch == ',' || ch == '=') quoted_ = true;
        if (hexMayFollow_ && isHexDigit(ch)) {
            appendHexEscape(ch);
            return;
        }
        hexMayFollow_ = false;
        switch (ch) {
            case '\0':
                out_ += "\\0";
                hexMayFollow_ = true;
                return;
            case '\a':
                out_ += "\\a";
                return;
            case '\b':
                out_ += "\\b";
                return;
            case '\f':
                out_ += "\\f";
                return;
            case '\n':
                out_ += "\\n";
                return;
            case '\r':
                out_ += "\\r";
                return;
            case '\t':
                out_ += "\\t";
                return;
            case '\v':
                out_ += "\\v";
                return;
            case '"':
            case '\\':
                out_ += '\\';
                out_ += static_cast<char>(ch);
                return;
            default:
                break;
        }
        if (ch <= 0x1F || (ch >= 0x7F && bytesForm) || QChar::isSurrogate(ch) || (ch == 0xFEFF && !plainWritten_)) {
            appendHexEscape(ch);
            hexMayFollow_ = true;
        } else {
            appendUtf8(ch, out_);
            plainWritten_ = true;
        }
    }

    // In the bytes form every UTF-16 unit on its own, as QSettings writes them.
    void addText(QStringView text, bool bytesForm) {
        const char16_t* units = text.utf16();
        const auto size = static_cast<size_t>(text.size());
        size_t i = 0;
        while (i < size) {
            i += addPrintable(units + i, size - i);
            if (i == size) break;
            char32_t ch = units[i++];
            if (!bytesForm && QChar::isHighSurrogate(ch) && i < size && QChar::isLowSurrogate(units[i])) {
                ch = QChar::surrogateToUcs4(static_cast<char16_t>(ch), units[i++]);
            }
            add(ch, bytesForm);
        }
    }

    void addBytes(std::string_view bytes) {
        const auto* units = reinterpret_cast<const unsigned char*>(bytes.data());
        size_t i = 0;
        while (i < bytes.size()) {
            i += addPrintable(units + i, bytes.size() - i);
            if (i < bytes.size()) add(units[i++], true);
        }
    }

    // Ends the value, or the list element, written since the start or the last nextElement().
    void finish() {
        if (out_.size() > start_ && (out_[start_] == ' ' || out_.back() == ' ')) quoted_ = true;
        if (quoted_) {
            out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start_), '"');
            out_ += '"';
        }
    }

    // Ends a list's element and starts the next.
    void nextElement() {
        finish();
        out_ += ", ";
        start_ = out_.size();
        quoted_ = false;
        hexMayFollow_ = false;
    }

private:
    // Appends the printable ASCII characters from the start of `units` (a quote or a backslash
    // escaped), as most of a stored map's JSON is, through a buffer rather than one by one;
    // returns how many.
    template <typename Unit>
    size_t addPrintable(const Unit* units, size_t size) {
        if (hexMayFollow_) return 0;
        char buffer[1024];
        size_t filled = 0;
        size_t count = 0;
        bool separator = false;
        bool plain = false;
        for (; count < size; ++count) {
            const auto ch = static_cast<uint32_t>(units[count]);
            if (ch < 0x20 || ch >= 0x7F) break;
            if (filled + 2 > sizeof buffer) {
                out_.append(buffer, filled);
                filled = 0;
            }
            if (ch == '"' || ch == '\\') {
                buffer[filled++] = '\\';
            } else {
                plain = true;
                separator = separator || ch == ';' || ch == ',' || ch == '=';
            }
            buffer[filled++] = static_cast<char>(ch);
        }
        out_.append(buffer, filled);
        quoted_ = quoted_ || separator;
        plainWritten_ = plainWritten_ || plain;
        return count;
    }

    void appendHexEscape(char32_t ch) {
        out_ += "\\x";
        constexpr char lowerHex[] = "0123456789abcdef";
        char digits[8];
        int count = 0;
        do {
            digits[count++] = lowerHex[ch & 0xF];
            ch >>= 4;
        } while (ch != 0);
        while (count > 0) out_ += digits[--count];
    }

    std::string& out_;
    size_t start_;
    bool quoted_ = false;
    bool hexMayFollow_ = false;
    bool plainWritten_ = false;  // some character of the value went out as itself
};

// QSettings writes a text that starts like the text of bytes or of a serialized value in the
// bytes form, other texts as UTF-8.
bool writtenInBytesForm(QStringView text) {
    return text.startsWith(QLatin1String("@ByteArray(")) || text.startsWith(QLatin1String("@Variant(")) ||
           text.startsWith(QLatin1String("@DateTime("));
}

// The characters of a value as the file holds it: escapes resolved, quotes removed, spaces
// around an unquoted value dropped. A ',' outside quotes makes a list.
struct UnescapedValue final {
    QString text;
    bool isList = false;
    QStringList elements;  // a list's elements; `text` is then empty
};

UnescapedValue unescapedValue(std::string_view raw) {
    UnescapedValue result;
    QString& current = result.text;
    // QSettings decodes the runs of plain characters of a value with one UTF-8 decoder, which
    // drops a byte-order mark only at the start of the first run and carries a sequence a run
    // leaves unfinished over to the next one (and drops one left at the end); so does this.
    QStringDecoder decoder(QStringDecoder::Utf8);
    bool decoderHoldsNothing = false;  // it has decoded a run, and that run ended in ASCII
    bool inQuotes = false;
    bool currentQuoted = false;
    qsizetype keepUpTo = 0;  // trailing spaces before here came from escapes or quotes: kept
    size_t i = 0;
    const size_t n = raw.size();
    const auto skipSpaces = [&] {
        while (i < n && (raw[i] == ' ' || raw[i] == '\t')) ++i;
        keepUpTo = current.size();
    };
    const auto dropTrailingSpaces = [&] {
        if (currentQuoted) return;
        while (current.size() > keepUpTo && (current.back() == u' ' || current.back() == u'\t')) current.chop(1);
    };

    current.reserve(static_cast<qsizetype>(n));  // escapes only shorten the text
    skipSpaces();
    while (i < n) {
        const char ch = raw[i];
        if (ch == '\\') {
            ++i;
            if (i >= n) {
                keepUpTo = current.size();  // a lone '\' at the end: the spaces before it stay
                break;
            }
            const char escaped = raw[i++];
            switch (escaped) {
                case 'a':
                    current += u'\a';
                    break;
                case 'b':
                    current += u'\b';
                    break;
                case 'f':
                    current += u'\f';
                    break;
                case 'n':
                    current += u'\n';
                    break;
                case 'r':
                    current += u'\r';
                    break;
                case 't':
                    current += u'\t';
                    break;
                case 'v':
                    current += u'\v';
                    break;
                case '"':
                case '?':
                case '\'':
                case '\\':
                    current += QLatin1Char(escaped);
                    break;
                case 'x': {
                    if (i >= n || hexValue(raw[i]) < 0) break;
                    char16_t code = 0;
                    for (; i < n && hexValue(raw[i]) >= 0; ++i)
                        code = static_cast<char16_t>((code << 4) + hexValue(raw[i]));
                    current += QChar(code);
                    break;
                }
                case '\n':
                case '\r':
                    // A line continued on the next one.
                    if (i < n && (raw[i] == '\n' || raw[i] == '\r') && raw[i] != escaped) ++i;
                    break;
                default:
                    if (escaped >= '0' && escaped <= '7') {
                        char16_t code = static_cast<char16_t>(escaped - '0');
                        for (; i < n && raw[i] >= '0' && raw[i] <= '7'; ++i) {
                            code = static_cast<char16_t>((code << 3) + (raw[i] - '0'));
                        }
                        current += QChar(code);
                    }
                    // any other escaped character is dropped
                    break;
            }
            keepUpTo = current.size();
        } else if (ch == '"') {
            ++i;
            currentQuoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) skipSpaces();
        } else if (ch == ',' && !inQuotes) {
            dropTrailingSpaces();
            result.isList = true;
            result.elements.append(current);
            current.clear();
            currentQuoted = false;
            ++i;
            skipSpaces();
        } else {
            size_t end = i + 1;
            bool ascii = static_cast<unsigned char>(ch) < 0x80;
            while (end < n && raw[end] != '\\' && raw[end] != '"' && raw[end] != ',') {
                ascii = ascii && static_cast<unsigned char>(raw[end]) < 0x80;
                ++end;
            }
            // A run of ASCII, as the JSON of a stored map is between its escaped quotes, goes
            // in as it is once the decoder has nothing to drop or carry over.
            const auto size = static_cast<qsizetype>(end - i);
            if (ascii && decoderHoldsNothing) {
                current.append(QLatin1StringView(raw.data() + i, size));
            } else {
                current += decoder(QByteArrayView(raw.data() + i, size));
                decoderHoldsNothing = static_cast<unsigned char>(raw[end - 1]) < 0x80;
            }
            i = end;
        }
    }
    dropTrailingSpaces();
    if (result.isList) {
        result.elements.append(current);
        current.clear();
    }
    return result;
}

QVariant valueOfText(const QString& text) {
    if (!text.startsWith(u'@')) return text;
    if (text.endsWith(u')')) {
        if (text.startsWith(QLatin1String("@ByteArray("))) return QStringView(text).sliced(11).chopped(1).toLatin1();
        // QSettings's form of a text holding U+0000.
        if (text.startsWith(QLatin1String("@String("))) return QStringView(text).sliced(8).chopped(1).toString();
        // The empty list and typed values of other programs: none of the kinds held here.
        if (text == QLatin1String("@Invalid()")) return QVariant();
        for (const char* typed : {"@Variant(", "@DateTime(", "@Rect(", "@Size(", "@Point("}) {
            if (text.startsWith(QLatin1String(typed))) return QVariant();
        }
    }
    if (text.startsWith(QLatin1String("@@"))) return text.sliced(1);
    return text;
}

// A value read from the file, with its text as the writer makes it: a value edited by hand that
// leaves a quote open, or ends in a '\', would otherwise take in the lines written after it.
SettingsFileValue readValue(std::string_view raw) {
    const UnescapedValue unescaped = unescapedValue(raw);
    SettingsFileValue read;
    read.text.reserve(raw.size());
    ValueEscaper escaper(read.text);
    if (unescaped.isList) {
        // A list is no value these settings hold; its elements are written back as they read.
        for (qsizetype i = 0; i < unescaped.elements.size(); ++i) {
            if (i > 0) escaper.nextElement();
            escaper.addText(unescaped.elements[i], writtenInBytesForm(unescaped.elements[i]));
        }
    } else {
        read.value = valueOfText(unescaped.text);
        escaper.addText(unescaped.text, writtenInBytesForm(unescaped.text));
    }
    escaper.finish();
    return read;
}

// --- lines

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char ch) { return isSpace(ch) || ch == '\v' || ch == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != lower[i]) return false;
    }
    return true;
}

struct Line final {
    std::string_view text;
    size_t equals = std::string_view::npos;  // the first '=' outside quotes, within `text`
};

// The next logical line from `position`: blank lines and comment lines (';' first) are
// skipped; a line goes on past a line break inside quotes or after a '\'; a ';' outside
// quotes ends it (the rest is a comment). False at the end of the text.
bool nextLine(std::string_view data, size_t& position, Line& line) {
    const size_t n = data.size();
    size_t start = position;
    while (start < n && isSpace(data[start])) ++start;
    size_t equals = std::string_view::npos;
    bool inQuotes = false;
    size_t i = start;
    while (i < n) {
        const char ch = data[i];
        if (ch == '=') {
            if (!inQuotes && equals == std::string_view::npos) equals = i;
        } else if (ch == '\n' || ch == '\r') {
            if (!inQuotes) break;
        } else if (ch == '\\') {
            if (i + 1 < n) {
                ++i;
                const char escaped = data[i];
                if (i + 1 < n && ((escaped == '\n' && data[i + 1] == '\r') || (escaped == '\r' && data[i + 1] == '\n')))
                    ++i;
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else if (ch == ';') {
            if (i == start) {
                while (i < n && data[i] != '\n' && data[i] != '\r') ++i;
                while (i < n && isSpace(data[i])) ++i;
                start = i;
                continue;
            }
            if (!inQuotes) break;
        }
        ++i;
    }
    position = i;
    line.text = data.substr(start, i - start);
    line.equals = equals == std::string_view::npos ? equals : equals - start;
    return !line.text.empty();
}

// The line of `text` that `line` starts on: its number and its text up to its line break. A
// line break is "\n", "\r\n" or a lone "\r", as the reader takes them.
UnreadSettingsLine lineAt(std::string_view text, std::string_view line) {
    const auto start = static_cast<size_t>(line.data() - text.data());
    size_t number = 1;
    for (size_t i = 0; i < start; ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++number;
    }
    const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    return {number, std::string(text.substr(start, end - start))};
}

}  // namespace

ParsedSettingsFile parseSettingsFileText(std::string_view text) {
    ParsedSettingsFile parsed;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    QString section;  // empty, or the section's name and a '/'
    size_t position = 0;
    Line line;
    const auto unread = [&] {
        if (!parsed.firstUnreadLine) parsed.firstUnreadLine = lineAt(text, line.text);
    };
    while (nextLine(text, position, line)) {
        if (line.text.front() == '[') {
            size_t close = line.text.find(']');
            if (close == std::string_view::npos) {
                unread();
                close = line.text.size();
            }
            const std::string_view name = trimmed(line.text.substr(1, close - 1));
            if (equalsIgnoringCase(name, "general")) {
                section.clear();
            } else if (equalsIgnoringCase(name, "%general")) {
                section = QString::fromLatin1(name.data() + 1, static_cast<qsizetype>(name.size() - 1)) + u'/';
            } else {
                section = unescapedKey(name) + u'/';
            }
            continue;
        }
        if (line.equals == std::string_view::npos) {
            unread();
            continue;
        }
        parsed.values.insert_or_assign(section + unescapedKey(trimmed(line.text.substr(0, line.equals))),
                                       readValue(line.text.substr(line.equals + 1)));
    }
    return parsed;
}

std::string settingsFileText(const SettingsFileValues& values) {
    // Sections in name order, the General one (no section) first as it sorts first.
    std::map<QString, std::vector<std::pair<QString, const SettingsFileValue*>>> sections;
    size_t size = 0;
    for (const auto& [key, value] : values) {
        const qsizetype slash = key.indexOf(u'/');
        if (slash <= 0) {
            sections[QString()].emplace_back(key, &value);
        } else {
            sections[key.left(slash)].emplace_back(key.sliced(slash + 1), &value);
        }
        size += static_cast<size_t>(key.size()) + value.text.size() + 2;
    }
    std::string text;
    text.reserve(size + sections.size() * 16);
    for (const auto& [name, entries] : sections) {
        if (!text.empty()) text += '\n';
        std::string header;
        appendEscapedKey(name, header);
        if (header.empty()) {
            text += "[General]";
        } else if (equalsIgnoringCase(header, "general")) {
            text += "[%General]";
        } else {
            text += '[' + header + ']';
        }
        text += '\n';
        for (const auto& [key, value] : entries) {
            appendEscapedKey(key, text);
            text += '=';
            text += value->text;
            text += '\n';
        }
    }
    return text;
}

SettingsFileValue settingsFileValue(QVariant value) {
    std::string text;
    ValueEscaper escaper(text);
    switch (value.typeId()) {
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            escaper.addBytes("@ByteArray(");
            escaper.addBytes(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
            escaper.addBytes(")");
            break;
        }
        case QMetaType::Bool:
        case QMetaType::LongLong:
        case QMetaType::Int:
            escaper.addText(value.toString(), false);
            break;
        default: {
            const QString textValue = value.toString();
            if (textValue.startsWith(u'@')) escaper.add('@', false);
            escaper.addText(textValue, false);
            break;
        }
    }
    escaper.finish();
    return {std::move(value), std::move(text)};
}

}  // namespace tallio
