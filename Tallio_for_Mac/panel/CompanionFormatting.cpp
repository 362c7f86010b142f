#include "panel/CompanionFormatting.h"

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <array>
#include <charconv>
#include <limits>

namespace tallio {
namespace {

QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string toUtf8(const QString& text) { return text.toStdString(); }

// The user-perceived characters (grapheme clusters) of a text.
QStringList graphemes(const QString& text) {
    QStringList clusters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start) clusters.push_back(text.mid(start, end - start));
        start = end;
    }
    return clusters;
}

// A character is numeric when its first scalar has a Unicode number category.
bool isNumeric(const QString& character) {
    const char32_t first = character.toUcs4().value(0);
    return QChar::isNumber(first);
}

// An optional "+" and ASCII digits only, within the signed 64-bit range.
bool isInteger(const QString& part) {
    const std::string text = part.toStdString();
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return false;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size();
}

QString word(const QString& part) {
    const QStringList characters = graphemes(part);
    if (characters.size() < 3) return part.toUpper();
    return characters.front().toUpper() + part.mid(characters.front().size());
}

std::string fixedOneDecimal(double value, char unit) {
    std::array<char, 48> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size() - 1, value, std::chars_format::fixed, 1);
    *result.ptr = unit;
    return std::string(buffer.data(), static_cast<size_t>(result.ptr - buffer.data()) + 1);
}

}  // namespace

std::string strippingModelDateSuffix(std::string_view identifier) {
    const size_t dash = identifier.rfind('-');
    if (dash == std::string_view::npos) return std::string(identifier);
    const QStringList characters = graphemes(fromUtf8(identifier.substr(dash + 1)));
    if (characters.size() != 8) return std::string(identifier);
    for (const QString& character : characters) {
        if (!isNumeric(character)) return std::string(identifier);
    }
    return std::string(identifier.substr(0, dash));
}

std::string formattedModelName(std::string_view identifier) {
    QStringList parts = fromUtf8(strippingModelDateSuffix(identifier)).split(u'-', Qt::SkipEmptyParts);
    if (parts.isEmpty()) return std::string(identifier);

    QStringList numbers;
    while (parts.size() >= 2 && isInteger(parts.back())) numbers.push_front(parts.takeLast());

    QStringList words;
    qsizetype next = 0;
    if (parts.size() >= 2 && parts.front().toLower() == u"gpt") {
        words.push_back(QStringLiteral("GPT-") + parts[1]);
        next = 2;
    }
    for (; next < parts.size(); ++next) words.push_back(word(parts[next]));
    if (!numbers.isEmpty()) words.push_back(numbers.join(u'.'));
    return toUtf8(words.join(u' '));
}

std::string formattedTokenCount(int64_t count) {
    // std::to_chars rounds the double exactly (ties to even), like the C library's "%.1f",
    // and never uses the locale's decimal mark.
    if (count >= 1'000'000) return fixedOneDecimal(static_cast<double>(count) / 1'000'000, 'M');
    if (count >= 1'000) return fixedOneDecimal(static_cast<double>(count) / 1'000, 'k');
    return toUtf8(QLocale().toString(static_cast<qlonglong>(count)));
}

}  // namespace tallio
