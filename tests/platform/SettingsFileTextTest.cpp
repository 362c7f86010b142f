#include "platform/SettingsFileText.h"
#include "platform/UserDefaults.h"

#include <QSettings>
#include <QStringList>

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

// The settings file's text is checked against QSettings reading the same files: QSettings wrote
// the files of earlier versions, and users edit the file by hand (the cloud API token is added
// that way), so both must see the same keys and values before and after a write of ours.

namespace tallio {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A text with every character outside printable ASCII (and '\') as \u{...}.
std::string visible(QStringView text) {
    std::string out;
    for (const QChar ch : text) {
        const char16_t code = ch.unicode();
        if (code >= 0x20 && code < 0x7F && code != '\\') {
            out += static_cast<char>(code);
        } else {
            char escape[12];
            std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(code));
            out += escape;
        }
    }
    return out;
}

// A value as a failed check shows it. With `kindsOnly`, every kind but texts and bytes is
// "other", which is all these settings tell apart.
std::string described(const QVariant& value, bool kindsOnly) {
    switch (value.typeId()) {
        case QMetaType::QString:
            return "text " + visible(value.toString());
        case QMetaType::QByteArray:
            return "bytes " + visible(QString::fromLatin1(value.toByteArray()));
        default:
            break;
    }
    if (kindsOnly) return "other";
    if (value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList) {
        std::string list = "list";
        for (const QVariant& element : value.toList()) list += " [" + described(element, false) + "]";
        return list;
    }
    return std::string("other ") + (value.isValid() ? value.typeName() : "invalid");
}

// Keys and their values as QSettings reads `file`, or as our parser reads `text`. QSettings
// looks a key up with its empty parts dropped, so a key read with one (a random line can make
// it) cannot be asked for: both views leave such keys out.
using View = std::map<std::string, std::string>;

bool askable(const QString& key) {
    return !key.isEmpty() && !key.startsWith(u'/') && !key.endsWith(u'/') && !key.contains(QLatin1String("//"));
}

// QSettings keeps a file it has read or written in memory, for as long as the file seems
// unchanged; a copy under a new name makes it read what the file holds. `wellFormed`, when given,
// tells whether QSettings found every line readable.
View qsettingsView(const fs::path& file, bool kindsOnly = true, bool* wellFormed = nullptr) {
    static int copies = 0;
    const fs::path copy = file.string() + ".copy" + std::to_string(++copies);
    fs::copy_file(file, copy);
    View view;
    {
        const QSettings settings(QString::fromStdString(copy.string()), QSettings::IniFormat);
        for (const QString& key : settings.allKeys()) {
            if (askable(key)) view[visible(key)] = described(settings.value(key), kindsOnly);
        }
        if (wellFormed) *wellFormed = settings.status() == QSettings::NoError;
    }
    fs::remove(copy);
    return view;
}

View ourView(std::string_view text) {
    View view;
    for (const auto& [key, value] : parseSettingsFileText(text).values) {
        if (askable(key)) view[visible(key)] = described(value.value, true);
    }
    return view;
}

std::vector<std::string> keysOf(const View& view) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : view) keys.push_back(key);
    return keys;
}

// Lines edited by hand that leave a quote open or a line continued: they read as QSettings reads
// them, and after a write of another key QSettings and our reader both still see every key with
// the same value (the open quote once swallowed the keys written after it).
TEST(SettingsFileTextTest, HandEditedLinesReadAsQSettingsReadsThemAndSurviveTheNextWrite) {
    const struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> keys;  // as QSettings sees them, "added" aside
    } cases[] = {
        {"an open quote on the last line", "[General]\nb=1\na=\"x\n", {"a", "b"}},
        {"an open quote at the end of the file", "[General]\nb=1\na=\"x", {"a", "b"}},
        {"an open quote before another key", "[General]\na=\"x\nb=1\n", {"a"}},
        {"an open quote in a section", "[General]\nb=1\n[s]\nz=1\na=\"x\n", {"b", "s/a", "s/z"}},
        {"an open quote swallowing a section", "[s]\nb=1\na=\"x\n[t]\nc=2\n", {"s/a", "s/b"}},
        {"an open quote after escapes", "[General]\nz=0\na=\"x\\\"y\\n\\\\\n", {"a", "z"}},
        {"an open quote before a comment", "[General]\nz=0\na=\"x ; not a comment\n; a comment\n", {"a", "z"}},
        {"an open quote in a list", "[General]\nz=0\na=x, \"y\n", {"a", "z"}},
        {"an open quote with CRLF line ends", "[General]\r\nb=1\r\na=\"x\r\n", {"a", "b"}},
        {"a backslash at the end of the file", "[General]\nz=0\na=x\\", {"a", "z"}},
        {"a quote closed on a later line", "[General]\na=\"x\nb=1\"\nc=2\n", {"a", "c"}},
        {"a line continued by a backslash", "[General]\na=x\\\ny\nb=1\n", {"a", "b"}},
        {"escapes of a byte-order mark and a lone surrogate", "[General]\na=\\xfeffy\nb=\\xd800y\n", {"a", "b"}},
    };
    test::TempDir dir;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / ("case" + std::to_string(index++) + ".ini");
        test::writeFile(file, c.text);
        View expected = qsettingsView(file);
        ASSERT_EQ(keysOf(expected), c.keys);
        EXPECT_EQ(ourView(c.text), expected) << "read as QSettings reads it";

        {
            SettingsFileUserDefaults defaults(file);
            defaults.setString("added", "new");
            ASSERT_TRUE(defaults.lastWriteSucceeded());
        }
        expected["added"] = "text new";
        EXPECT_EQ(qsettingsView(file), expected) << test::readFile(file);
        EXPECT_EQ(ourView(test::readFile(file)), expected) << test::readFile(file);
        EXPECT_FALSE(fs::exists(file.string() + ".damaged"));
    }
}

// A file with a line that cannot be read is set aside, and the user is told which line: its
// number counts every line break the reader takes ("\n", "\r\n", a lone "\r"), including those
// of blank lines, comments, continued lines and quotes across lines, and its text runs to its
// line break.
TEST(SettingsFileTextTest, TheFirstLineThatCannotBeReadIsFound) {
    const struct Case {
        const char* name;
        std::string text;
        std::optional<UnreadSettingsLine> line;
    } cases[] = {
        {"every line read", "; note\n[General]\na=1\n\n[s]\nb = \"x\ny\"\n", std::nullopt},
        {"a key without its value", "[General]\na=1\ncloudKit.apiToken abc\nb=2\n",
         UnreadSettingsLine{3, "cloudKit.apiToken abc"}},
        {"a section without its bracket", "[General]\nkept=yes\n[half a section\nc=3\n",
         UnreadSettingsLine{3, "[half a section"}},
        {"only the first of two", "[General]\nfirst\nsecond\n", UnreadSettingsLine{2, "first"}},
        {"after comments and blank lines, with a comment of its own",
         "; a comment\n\n[General]\r\na=1\r\n  token abc ; note\r\nb=2\r\n", UnreadSettingsLine{5, "token abc ; note"}},
        {"after a byte-order mark, with lone carriage returns",
         "\xEF\xBB\xBF"
         "a=1\rjunk\rb=2",
         UnreadSettingsLine{2, "junk"}},
        {"after a continued line", "a=x\\\ny\nbad\n", UnreadSettingsLine{3, "bad"}},
        {"after a quote across lines", "a=\"x\ny\"\n\nbad", UnreadSettingsLine{4, "bad"}},
        {"with control characters", "a=1\nbad\x1b[31m\x01\n", UnreadSettingsLine{2, "bad\x1b[31m\x01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseSettingsFileText(c.text).firstUnreadLine, c.line);
    }
}

// Texts as QSettings writes them read here as QSettings reads them back: a text holding U+0000
// (written as "@String(...)") and U+FEFF after an escape, a quote or a comma (QSettings drops it
// only at the start of the first run of plain characters in a value). A write of ours keeps them.
TEST(SettingsFileTextTest, TextsWrittenByQSettingsReadAsQSettingsReadsThem) {
    const QChar bom(0xFEFF);
    const QChar nul(0);
    const std::vector<std::pair<QString, QVariant>> values = {
        {"nul", QString("a") + nul + "b"},
        {"nulOnly", QString(nul)},
        {"nulAfterAt", QString("@a") + nul + "1"},
        {"bomFirst", QString(bom) + "x"},
        {"bomInside", QString("x") + bom + "y"},
        {"bomAfterEscape", QString("a\t") + bom + "y"},
        {"bomAfterQuote", QString("a\"") + bom + "y"},
        {"bomTwice", QString(bom) + "a\t" + bom + "y"},
        {"bomAfterNonAscii", QString::fromUtf8("\xc3\xa9\t") + bom},
        {"bomAfterComma", QStringList{"a", QString(bom) + "b"}},
        {"looksTyped", QString("@String(x)")},
    };
    test::TempDir dir;
    const fs::path file = dir / "settings.ini";
    {
        QSettings settings(QString::fromStdString(file.string()), QSettings::IniFormat);
        for (const auto& [key, value] : values) settings.setValue(key, value);
    }
    const View expected = qsettingsView(file, false);
    EXPECT_EQ(ourView(test::readFile(file)), qsettingsView(file));
    EXPECT_EQ(expected.at("nul"), "text a\\u{0}b");
    EXPECT_EQ(expected.at("bomAfterEscape"), "text a\\u{9}\\u{feff}y");
    {
        SettingsFileUserDefaults defaults(file);
        EXPECT_EQ(defaults.string("nul"), "a\0b"s);
        EXPECT_EQ(defaults.string("bomTwice"), "a\t\xef\xbb\xbfy");
        defaults.setString("added", "new");
        ASSERT_TRUE(defaults.lastWriteSucceeded());
    }
    View afterWrite = qsettingsView(file, false);
    EXPECT_EQ(afterWrite.erase("added"), 1u);
    EXPECT_EQ(afterWrite, expected) << test::readFile(file);
}

// Files of random lines made of the pieces that matter to the INI form (quotes, escapes, commas,
// comments, line ends, sections, typed values, UTF-8 and bytes that are not) read as QSettings
// reads them, and the file we write from what we read reads the same in QSettings, and again the
// same here.
TEST(SettingsFileTextTest, RandomFilesReadAsQSettingsReadsThem) {
    // clang-format off
    const char* const pieces[] = {
        "a", "k", "x", "1", "f", " ", "\t", "\"", "\"", "\\", ",", ";", "=", "[", "]",
        "@", "@ByteArray(", "@String(", ")", "@@",
        "\\x", "\\0", "\\n", "\\t", "\\\"", "\\\\", "\\\n", "\\1",
        "\xc3\xa9", "\xef\xbb\xbf", "\xf0\x9f\x98", "\x80", "\xff", "%", "\x01", "\x7f"};
    // clang-format on
    const char* const keys[] = {"a", "b", "Key", "k.1"};
    const char* const sections[] = {"[General]\n", "[s]\n", " [t] \r\n"};
    const char* const lineEnds[] = {"\n", "\n", "\r\n", "\r", "", " ; comment\n", "\n; comment\n"};
    std::mt19937 random(20240611);
    const auto pick = [&](const auto& array) { return array[random() % std::size(array)]; };

    test::TempDir dir;
    for (int round = 0; round < 400; ++round) {
        std::string text;
        for (unsigned line = random() % 7; line > 0; --line) {
            if (random() % 8 == 0) {
                text += pick(sections);
                continue;
            }
            text += pick(keys);
            text += random() % 3 == 0 ? " = " : "=";
            for (unsigned piece = random() % 8; piece > 0; --piece) text += pick(pieces);
            text += pick(lineEnds);
        }
        SCOPED_TRACE(visible(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()))));
        const fs::path file = dir / ("read" + std::to_string(round) + ".ini");
        test::writeFile(file, text);
        const ParsedSettingsFile parsed = parseSettingsFileText(text);
        bool wellFormed = false;
        ASSERT_EQ(ourView(text), qsettingsView(file, true, &wellFormed));
        ASSERT_EQ(!parsed.firstUnreadLine, wellFormed);

        const std::string written = settingsFileText(parsed.values);
        const fs::path rewritten = dir / ("written" + std::to_string(round) + ".ini");
        test::writeFile(rewritten, written);
        ASSERT_EQ(qsettingsView(rewritten, false), qsettingsView(file, false)) << written;
        ASSERT_EQ(ourView(written), ourView(text)) << written;
        ASSERT_EQ(settingsFileText(parseSettingsFileText(written).values), written) << "written as it was read";
    }
}

}  // namespace
}  // namespace tallio
