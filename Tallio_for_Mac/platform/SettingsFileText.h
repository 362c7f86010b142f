#pragma once

// The text of a settings file: the INI form that QSettings reads and writes, so that files
// written before keep their values and files written now read the same in either.
//
// Keys are texts (a '/' in a key names a section: "a/b" is "b" in section "a"); values are
// texts, bytes ("@ByteArray(...)"), Booleans and integers. A value of any other kind found in a
// file (a list, a typed value of another program) reads as none of these, and is written back as
// what it read as. Every value read is written back in the escaped form the writer makes, so a
// line edited by hand (a quote left open, a '\' at its end) cannot take in the lines after it.

#include <QString>
#include <QVariant>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallio {

struct SettingsFileValue final {
    // A QString, QByteArray, bool or qlonglong; an invalid QVariant for a value of another kind.
    QVariant value;
    // The value's text after the key's "=", escaped and quoted as the writer makes it.
    std::string text;
};

using SettingsFileValues = std::map<QString, SettingsFileValue>;

// A line of a settings file that could not be read: its number in the file (from 1) and its
// text up to its line break.
struct UnreadSettingsLine final {
    size_t number = 0;
    std::string text;

    friend bool operator==(const UnreadSettingsLine&, const UnreadSettingsLine&) = default;
};

struct ParsedSettingsFile final {
    SettingsFileValues values;
    // The first line that could not be read (a section without its "]", a line without "="),
    // none when every line could; the values of the other lines are there all the same.
    std::optional<UnreadSettingsLine> firstUnreadLine;
};

ParsedSettingsFile parseSettingsFileText(std::string_view text);

// The file text for `values`: keys without a '/' in the General section, the others in the
// section named by what comes before their first '/'. Values keep their `text`.
std::string settingsFileText(const SettingsFileValues& values);

// A text, bytes, Boolean or integer value with its file text.
SettingsFileValue settingsFileValue(QVariant value);

}  // namespace tallio
