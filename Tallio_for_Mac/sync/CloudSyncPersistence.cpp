#include "sync/CloudSyncPersistence.h"

#include "model/Calendar.h"
#include "model/UUID.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <limits>

namespace tallio {

namespace {

// The archived system fields are kept as a property list: a dictionary from record name to
// data, in the XML form of Apple's property-list format (the "plist" document type), so the
// stored value has the same shape as the platform's own. Reading is strict: anything but a
// dictionary of keys and data is refused as a whole.

bool isXmlText(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') return false;
        if (u == 0xFFFE || u == 0xFFFF) return false;
    }
    return true;
}

std::optional<std::string> encodePropertyList(const std::map<std::string, std::string>& fields) {
    QByteArray document;
    QXmlStreamWriter writer(&document);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(-1);  // one tab, as the platform writes it
    writer.writeStartDocument();
    writer.writeDTD(
        QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
    writer.writeStartElement(QStringLiteral("plist"));
    writer.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    writer.writeStartElement(QStringLiteral("dict"));
    for (const auto& [name, data] : fields) {
        const QByteArray utf8(name.data(), static_cast<qsizetype>(name.size()));
        const QString key = QString::fromUtf8(utf8);
        // A key that is not UTF-8 or holds characters XML cannot carry does not encode.
        if (key.toUtf8() != utf8 || !isXmlText(key)) return std::nullopt;
        writer.writeTextElement(QStringLiteral("key"), key);
        writer.writeTextElement(
            QStringLiteral("data"),
            QString::fromLatin1(QByteArray(data.data(), static_cast<qsizetype>(data.size())).toBase64()));
    }
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndDocument();
    if (writer.hasError()) return std::nullopt;
    return document.toStdString();
}

std::optional<QByteArray> readBase64(const QString& text) {
    QByteArray compact = text.toLatin1();
    compact.erase(std::remove_if(compact.begin(), compact.end(),
                                 [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }),
                  compact.end());
    auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

std::optional<std::map<std::string, std::string>> decodePropertyList(const std::string& bytes) {
    QXmlStreamReader reader(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    std::map<std::string, std::string> result;
    // Expected elements, outermost first: plist, dict, then pairs of key and data.
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("plist")) return std::nullopt;
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("dict")) return std::nullopt;
    while (reader.readNextStartElement()) {
        if (reader.name() != QLatin1String("key")) return std::nullopt;
        const std::string name = reader.readElementText().toStdString();
        if (reader.hasError() || !reader.readNextStartElement() || reader.name() != QLatin1String("data")) {
            return std::nullopt;
        }
        const auto data = readBase64(reader.readElementText());
        if (reader.hasError() || !data) return std::nullopt;
        result.insert_or_assign(name, data->toStdString());
    }
    if (reader.hasError()) return std::nullopt;
    // Nothing may follow the dictionary inside the plist element, nor the plist element.
    if (reader.readNextStartElement()) return std::nullopt;
    while (!reader.atEnd()) reader.readNext();
    if (reader.hasError()) return std::nullopt;
    return result;
}

}  // namespace

CloudSyncSourceMetadata CloudSyncPublishSource::metadata(UsageProviderKind provider) const {
    return CloudSyncSourceMetadata{kind, deviceID, revision, cloudSyncAccountScope(provider)};
}

void CloudSyncPersistence::storeOrRemove(std::string_view key, const std::optional<std::string>& data) {
    if (data) {
        defaults_.setData(key, *data);
    } else {
        defaults_.remove(key);
    }
}

std::optional<bool> CloudSyncPersistence::requestedEnabled() const {
    if (!defaults_.contains(requestedEnabledKey)) return std::nullopt;
    return defaults_.boolean(requestedEnabledKey).value_or(false);
}

bool CloudSyncPersistence::zoneCreated() const { return defaults_.boolean(zoneCreatedKey).value_or(false); }

void CloudSyncPersistence::setZoneCreated(bool created) { defaults_.setBoolean(zoneCreatedKey, created); }

void CloudSyncPersistence::resetSyncState() {
    defaults_.remove(systemFieldsKey);
    defaults_.remove(engineStateKey);
    defaults_.remove(zoneCreatedKey);
}

std::map<std::string, std::string> CloudSyncPersistence::loadSystemFields() const {
    const auto data = defaults_.data(systemFieldsKey);
    if (!data) return {};
    return decodePropertyList(*data).value_or(std::map<std::string, std::string>{});
}

void CloudSyncPersistence::saveSystemFields(const std::map<std::string, std::string>& fields) {
    storeOrRemove(systemFieldsKey, encodePropertyList(fields));
}

std::map<std::string, CloudSyncDailyValue> CloudSyncPersistence::loadDailyValues() const {
    const auto data = defaults_.data(dailyValuesKey);
    if (!data) return {};
    try {
        return decodeJson<std::map<std::string, CloudSyncDailyValue>>(*data);
    } catch (const DecodingError&) {
        return {};
    }
}

void CloudSyncPersistence::saveDailyValues(const std::map<std::string, CloudSyncDailyValue>& values) {
    storeOrRemove(dailyValuesKey, encodeOrNone(values));
}

CloudSyncPublishSource CloudSyncPersistence::nextSourceMetadata(CloudSyncSourceKind kind) {
    std::string deviceID = defaults_.string(sourceDeviceIDKey).value_or(std::string());
    if (deviceID.empty()) {
        deviceID = UUID::random().lowercaseString();
        defaults_.setString(sourceDeviceIDKey, deviceID);
    }
    const int64_t stored = defaults_.integer(sourceRevisionKey).value_or(0);
    const uint64_t revision = static_cast<uint64_t>(std::max<int64_t>(stored, 0)) + 1;
    constexpr uint64_t kLargestStored = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    defaults_.setInteger(sourceRevisionKey, static_cast<int64_t>(std::min(revision, kLargestStored)));
    return CloudSyncPublishSource{kind, std::move(deviceID), revision};
}

std::map<std::string, CloudSyncDailyValue> CloudSyncPersistence::mergedDailyValues(
    const std::vector<DailyUsageSummary>& summaries, Date updatedAt, Date now,
    const std::optional<CloudSyncPublishSource>& source) {
    const std::map<std::string, CloudSyncDailyValue> stored = loadDailyValues();
    const Calendar calendar = Calendar::current();
    const CloudSyncWindowBounds window = CloudSyncWindowBounds::of(now, calendar);

    std::map<std::string, CloudSyncDailyValue> merged;
    for (const DailyUsageSummary& summary : summaries) {
        CloudSyncDailyValue candidate;
        candidate.logicalDay = CloudSyncLogicalDay::fromDayStart(summary.day, calendar);
        const Date dayStart = candidate.logicalDay.startDate(calendar);
        if (!window.contains(dayStart)) continue;
        candidate.summary = summary;
        candidate.summary.day = dayStart;
        candidate.updatedAt = updatedAt;
        if (source) candidate.source = source->metadata(summary.provider);

        std::string key = candidate.dayKey();
        const auto held = stored.find(key);
        if (held != stored.end()) {
            DailyUsageSummary heldSummary = held->second.summary;
            heldSummary.day = held->second.logicalDay.startDate(calendar);
            if (heldSummary == candidate.summary && (held->second.source || !source)) {
                insertPreferred(merged, std::move(key), held->second);
                continue;
            }
        }
        insertPreferred(merged, std::move(key), std::move(candidate));
    }
    saveDailyValues(merged);
    return merged;
}

}  // namespace tallio
