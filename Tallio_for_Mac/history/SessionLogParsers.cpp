#include "history/SessionLogParsers.h"

#include "history/LinePrefilter.h"
#include "history/SessionLogRecords.h"

#include <QStringDecoder>

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tallio {
namespace {

using simdjson::dom::element;

static_assert(SessionLogParser::linePadding >= simdjson::SIMDJSON_PADDING);

// A parser that has read a long line keeps buffers about thirteen times that line's size; it
// is replaced by a fresh one afterwards so that one odd line does not hold the memory for
// the rest of the run. Lines with usage are a few KiB; the longer ones that need parsing
// (tool output holding a usage key) are rare enough that allocating for each costs nothing
// measurable, while every parsing thread keeping a 1 MiB capacity cost 5 MiB of a 4 GB
// import's resident memory.
constexpr size_t retainedParserCapacity = size_t{256} << 10;

enum class TextEncoding { utf8, utf8WithBOM, utf16BE, utf16LE, utf32BE, utf32LE };

// The encoding of a JSON text, from a byte order mark or from where the zero bytes of its
// first (ASCII) characters are.
TextEncoding detectEncoding(std::string_view bytes) {
    const auto at = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
    if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return TextEncoding::utf8WithBOM;
    if (at(0) == 0x00 && at(1) == 0x00 && at(2) == 0xFE && at(3) == 0xFF) return TextEncoding::utf32BE;
    if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0x00 && at(3) == 0x00) return TextEncoding::utf32LE;
    if (at(0) == 0xFE && at(1) == 0xFF) return TextEncoding::utf16BE;
    if (at(0) == 0xFF && at(1) == 0xFE) return TextEncoding::utf16LE;
    if (bytes.size() >= 4) {
        if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) != 0) return TextEncoding::utf32BE;
        if (at(0) != 0 && at(1) == 0 && at(2) == 0 && at(3) == 0) return TextEncoding::utf32LE;
    }
    if (bytes.size() >= 2) {
        if (at(0) == 0 && at(1) != 0) return TextEncoding::utf16BE;
        if (at(0) != 0 && at(1) == 0) return TextEncoding::utf16LE;
    }
    return TextEncoding::utf8;
}

// Length of the run of number characters starting at `text[at]` ("-" or a digit).
size_t numberTokenLength(std::string_view text, size_t at) {
    size_t end = at;
    while (end < text.size()) {
        const char c = text[end];
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
            ++end;
        } else {
            break;
        }
    }
    return end - at;
}

// A copy of a JSON text in which every well-formed number that the JSON parser refuses as
// out of range (a double beyond its range, an integer beyond 64 bits) is replaced by ±1e300.
// The logs' writers may produce such numbers; as counts they give none either way, so the
// record keeps its other values instead of the whole line being lost. Text that is not JSON
// stays not JSON. `probe` is a parser that holds nothing the caller still needs.
bool replaceOutOfRangeNumbers(std::string_view text, std::string& out, simdjson::dom::parser& probe) {
    out.clear();
    bool replaced = false;
    bool inString = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[i + 1]);
                i += 2;
                continue;
            }
            inString = c != '"';
            ++i;
            continue;
        }
        if (c == '"') inString = true;
        if (c != '-' && (c < '0' || c > '9')) {
            out.push_back(c);
            ++i;
            continue;
        }
        const size_t length = numberTokenLength(text, i);
        const std::string_view token = text.substr(i, length);
        if (prefilter::isJsonNumber(token) &&
            probe.parse(token.data(), token.size()).error() == simdjson::NUMBER_ERROR) {
            out.append(token.front() == '-' ? "-1e300" : "1e300");
            replaced = true;
        } else {
            out.append(token);
        }
        i += length;
    }
    return replaced;
}

// A copy of `text` in which every byte sequence that is not UTF-8 becomes U+FFFD (one per
// maximal invalid piece, as decoders commonly do). A log's writer may cut a message text in
// the middle of a character; the record's usage is still good.
std::string withInvalidUtf8Replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = byte(i);
        size_t length = 0;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = continuation(i + 1) ? 2 : 0;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const bool second = i + 1 < text.size() && (lead == 0xE0   ? byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF
                                                        : lead == 0xED ? byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F
                                                                       : continuation(i + 1));
            length = second && continuation(i + 2) ? 3 : 0;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const bool second = i + 1 < text.size() && (lead == 0xF0   ? byte(i + 1) >= 0x90 && byte(i + 1) <= 0xBF
                                                        : lead == 0xF4 ? byte(i + 1) >= 0x80 && byte(i + 1) <= 0x8F
                                                                       : continuation(i + 1));
            length = second && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
        }
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        out.append("\xEF\xBF\xBD");
        ++i;
        while (continuation(i)) ++i;  // the rest of the broken sequence
    }
    return out;
}

}  // namespace

bool SessionLogParser::lineIsUnusedObject(std::string_view line) {
    return !line.empty() && detectEncoding(line) == TextEncoding::utf8 && prefilter::scanUnusedObject(line);
}

struct SessionLogParser::Impl {
    simdjson::dom::parser parser;
    std::string transcoded;  // a line or document that had to be re-encoded or repaired

    // Decodes one JSON text; `padded` says that linePadding readable bytes follow it.
    simdjson::simdjson_result<element> decode(std::string_view bytes, bool padded) {
        const TextEncoding encoding = detectEncoding(bytes);
        if (encoding != TextEncoding::utf8) {
            if (!toUtf8(bytes, encoding)) return simdjson::UTF8_ERROR;
            bytes = transcoded;
            padded = false;
        }
        auto result = parse(bytes, padded);
        if (result.error() == simdjson::UTF8_ERROR) {
            transcoded = withInvalidUtf8Replaced(bytes);
            bytes = transcoded;
            padded = false;
            result = parse(bytes, padded);
        }
        if (result.error() == simdjson::NUMBER_ERROR) {
            std::string repaired;
            if (replaceOutOfRangeNumbers(bytes, repaired, parser)) {
                transcoded = std::move(repaired);
                result = parse(transcoded, false);
            }
        }
        return result;
    }

    simdjson::simdjson_result<element> parse(std::string_view bytes, bool padded) {
        if (parser.capacity() > retainedParserCapacity && bytes.size() <= retainedParserCapacity) {
            parser = simdjson::dom::parser();
        }
        return parser.parse(bytes.data(), bytes.size(), !padded);
    }

    bool toUtf8(std::string_view bytes, TextEncoding encoding) {
        if (encoding == TextEncoding::utf8WithBOM) {
            transcoded.assign(bytes.substr(3));
            return true;
        }
        const auto converter = [&] {
            switch (encoding) {
                case TextEncoding::utf16BE:
                    return QStringConverter::Utf16BE;
                case TextEncoding::utf16LE:
                    return QStringConverter::Utf16LE;
                case TextEncoding::utf32BE:
                    return QStringConverter::Utf32BE;
                default:
                    return QStringConverter::Utf32LE;
            }
        }();
        // The default flags drop a leading byte order mark, which named the encoding above.
        QStringDecoder decoder(converter, QStringConverter::Flag::Default);
        const QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
        if (decoder.hasError()) return false;
        const QByteArray utf8 = text.toUtf8();
        transcoded.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
        return true;
    }

    IncrementalLineResult line(std::string_view bytes, CodexParserState& state, std::string_view fileName,
                               bool padded) {
        if (bytes.empty() || lineIsUnusedObject(bytes)) return IncrementalLineResult::ignored();
        const auto decoded = decode(bytes, padded);
        if (decoded.error()) return IncrementalLineResult::malformed();
        const element record = decoded.value_unsafe();
        if (record.is_array()) return IncrementalLineResult::ignored();
        if (!record.is_object()) return IncrementalLineResult::malformed();  // a scalar at the top level
        auto event = isClaudeUsageRecord(record) ? parseClaudeRecord(record, fileName)
                                                 : parseCodexRecord(record, state, fileName);
        return event ? IncrementalLineResult::makeEvent(std::move(*event)) : IncrementalLineResult::ignored();
    }

    std::vector<ImportedUsageEvent> document(std::string_view bytes, std::string_view fileName);
    std::vector<ImportedUsageEvent> jsonLines(std::string_view bytes, std::string_view fileName);
};

namespace {

bool hasJsonSuffix(std::string_view fileName) {
    constexpr std::string_view suffix = ".json";
    if (fileName.size() < suffix.size()) return false;
    const std::string_view tail = fileName.substr(fileName.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        const char c = tail[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) return false;
    }
    return true;
}

// The pieces of a UTF-8 text between line breaks (LF, VT, FF, CR, NEL, LS, PS), without the
// empty ones.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    const auto cut = [&](size_t at, size_t breakLength) {
        if (at > start) lines.push_back(text.substr(start, at - start));
        start = at + breakLength;
    };
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x0A && byte <= 0x0D) {
            cut(i, 1);
            i += 1;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, 2);
            i += 2;
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, 3);
            i += 3;
        } else {
            ++i;
        }
    }
    cut(text.size(), 0);
    return lines;
}

enum class DocumentKind { none, claude, codex };

template <typename Records>
DocumentKind documentKind(const Records& forEachRecord) {
    DocumentKind kind = DocumentKind::none;
    forEachRecord([&](element record) {
        if (isClaudeUsageRecord(record)) {
            kind = DocumentKind::claude;
            return false;  // nothing can change the choice any more
        }
        if (isCodexUsageRecord(record)) kind = DocumentKind::codex;
        return true;
    });
    return kind;
}

// Reads the records of a document with the one parser its records choose.
template <typename Records>
std::vector<ImportedUsageEvent> parseRecords(const Records& forEachRecord, std::string_view fileName) {
    std::vector<ImportedUsageEvent> events;
    const DocumentKind kind = documentKind(forEachRecord);
    if (kind == DocumentKind::none) return events;
    CodexParserState state;
    forEachRecord([&](element record) {
        auto event = kind == DocumentKind::claude ? parseClaudeRecord(record, fileName)
                                                  : parseCodexRecord(record, state, fileName);
        if (event) events.push_back(std::move(*event));
        return true;
    });
    return events;
}

}  // namespace

std::vector<ImportedUsageEvent> SessionLogParser::Impl::document(std::string_view bytes, std::string_view fileName) {
    if (hasJsonSuffix(fileName)) {
        const auto decoded = decode(bytes, false);
        if (!decoded.error()) {
            const element root = decoded.value_unsafe();
            simdjson::dom::array array;
            const bool isArray = root.get_array().get(array) == simdjson::SUCCESS;
            bool allObjects = root.is_object();
            if (isArray) {
                allObjects = array.size() > 0;
                for (const element item : array) allObjects = allObjects && item.is_object();
            }
            if (allObjects) {
                const auto forEachRecord = [&](const auto& visit) {
                    if (!isArray) {
                        visit(root);
                        return;
                    }
                    for (const element item : array) {
                        if (!visit(item)) return;
                    }
                };
                return parseRecords(forEachRecord, fileName);
            }
        }
    }
    return jsonLines(bytes, fileName);
}

std::vector<ImportedUsageEvent> SessionLogParser::Impl::jsonLines(std::string_view bytes, std::string_view fileName) {
    if (!simdjson::validate_utf8(bytes.data(), bytes.size())) return {};
    const std::vector<std::string_view> lines = nonEmptyLines(bytes);
    // Each line is decoded on its own, once to choose the parser and once to read it, so that
    // only one line's parse is held at a time.
    const auto forEachRecord = [&](const auto& visit) {
        for (const std::string_view line : lines) {
            const auto decoded = decode(line, false);
            if (decoded.error() || !decoded.value_unsafe().is_object()) continue;
            if (!visit(decoded.value_unsafe())) return;
        }
    };
    return parseRecords(forEachRecord, fileName);
}

SessionLogParser::SessionLogParser() : impl_(std::make_unique<Impl>()) {}
SessionLogParser::~SessionLogParser() = default;

IncrementalLineResult SessionLogParser::parseIncrementalLine(std::string_view line, CodexParserState& state,
                                                             std::string_view fileName) {
    return impl_->line(line, state, fileName, false);
}

IncrementalLineResult SessionLogParser::parseIncrementalLinePadded(std::string_view line, CodexParserState& state,
                                                                   std::string_view fileName) {
    return impl_->line(line, state, fileName, true);
}

std::vector<ImportedUsageEvent> SessionLogParser::parseDocument(std::string_view bytes, std::string_view fileName) {
    return impl_->document(bytes, fileName);
}

}  // namespace tallio
