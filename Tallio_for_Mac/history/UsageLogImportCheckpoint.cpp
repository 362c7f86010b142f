/*
 * Persists, per log file, where an import stopped and what the file looked like then, and decides
 * whether that position still holds. The store loads one JSON object from the user defaults at
 * construction. It first tries a fast simdjson reader of exactly the form encodeCheckpointMap
 * writes, and otherwise falls back to the general strict decoding. The history identity is carried
 * in that object as a pseudo-entry and is split off after loading. Lookups and updates go through
 * index_, which points into the map's nodes, and changes set changed_, which prepareSave and save
 * consult so an unchanged map is not written again.
 */
#include "history/UsageLogImportCheckpoint.h"

#include "model/Sha256.h"
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace tallio {

namespace {

// Member names shared by encodedText, the strict decode and plainCheckpoint; their order in kNames
// fixes the bit each one gets in plainCheckpoint.
constexpr const char* kFileIdentity = "fileIdentity";
constexpr const char* kFileSize = "fileSize";
constexpr const char* kModificationDate = "modificationDate";
constexpr const char* kByteOffset = "byteOffset";
constexpr const char* kSessionID = "sessionID";
constexpr const char* kCurrentModel = "currentModel";
constexpr const char* kPreviousTotalInput = "previousTotalInput";
constexpr const char* kPreviousTotalCachedInput = "previousTotalCachedInput";
constexpr const char* kPreviousTotalOutput = "previousTotalOutput";
constexpr const char* kPrecedingBytesHash = "precedingBytesHash";

// Positions and sizes are unsigned 64-bit: only non-negative integral JSON numbers fit.
uint64_t decodeUnsigned(const JsonDecoder& decoder, std::string_view key) {
    // A null value throws valueNotFound, with the key appended to the coding path so the error
    // names the member.
    const JsonDecoder value = decoder.member(key, true);
    if (value.isNull()) {
        CodingPath path = decoder.codingPath();
        path.push_back(CodingKey::key(key));
        throw DecodingError(DecodingError::Kind::valueNotFound, std::move(path),
                            "Expected UInt64 value but found null instead.");
    }
    const Json& json = value.json();
    if (json.is_number_unsigned()) return json.get<uint64_t>();
    // A negative integer such as -1 is reported through dataCorrupted rather than as a type
    // mismatch; fractions and non-numbers go to typeMismatch.
    if (json.is_number_integer()) {
        const int64_t signedValue = json.get<int64_t>();
        if (signedValue >= 0) return static_cast<uint64_t>(signedValue);
        value.dataCorrupted("Number " + std::to_string(signedValue) + " does not fit in UInt64.");
    }
    value.typeMismatch("UInt64");
}

// A checkpoint in the form encodedText writes, or nothing for anything else: a member of
// another type or written another way (a number with a fraction, a large one where a signed
// one belongs), a repeated or unknown member, a missing one.
std::optional<UsageLogImportCheckpoint> plainCheckpoint(simdjson::dom::object fields) {
    // A name's position in this table is both its bit in seen and its case in the switch below, so
    // the two must stay in the same order.
    static constexpr std::string_view kNames[] = {
        kFileIdentity, kFileSize,           kModificationDate,         kByteOffset,          kSessionID,
        kCurrentModel, kPreviousTotalInput, kPreviousTotalCachedInput, kPreviousTotalOutput, kPrecedingBytesHash};
    // Bits 0, 1 and 3 are fileIdentity, fileSize and byteOffset, the members encodedText writes
    // for every checkpoint.
    constexpr unsigned kRequired = 1u << 0 | 1u << 1 | 1u << 3;  // identity, size, offset
    using simdjson::dom::element_type;
    // Null counts as read and leaves the value as none; any other non-string fails the whole
    // checkpoint.
    const auto text = [](simdjson::dom::element value, std::optional<std::string>& out) {
        if (value.is_null()) return true;
        std::string_view view;
        if (value.get(view) != simdjson::SUCCESS) return false;
        out.emplace(view);
        return true;
    };
    // simdjson types an integer that fits int64 as INT64 and only larger ones as UINT64, so both
    // are accepted; a negative value, a double or null is rejected.
    const auto unsignedNumber = [](simdjson::dom::element value, uint64_t& out) {
        if (value.type() == element_type::UINT64) return value.get(out) == simdjson::SUCCESS;
        int64_t signedValue = 0;
        if (value.type() != element_type::INT64 || value.get(signedValue) != simdjson::SUCCESS || signedValue < 0) {
            return false;
        }
        out = static_cast<uint64_t>(signedValue);
        return true;
    };
    // Only INT64 is accepted, so a count above INT64_MAX, which simdjson types UINT64, sends the
    // map to the general decoding.
    const auto signedNumber = [](simdjson::dom::element value, std::optional<int64_t>& out) {
        if (value.is_null()) return true;
        int64_t number = 0;
        if (value.type() != element_type::INT64 || value.get(number) != simdjson::SUCCESS) return false;
        out = number;
        return true;
    };
    // Any number, an integer converted as the general decoding converts it.
    const auto date = [](simdjson::dom::element value, std::optional<Date>& out) {
        if (value.is_null()) return true;
        double seconds = 0;
        // get_double also converts integer elements, so an INT64 element 5 gives a date of 5.0
        // seconds.
        if (value.get_double().get(seconds) != simdjson::SUCCESS) return false;
        out = Date{seconds};
        return true;
    };

    UsageLogImportCheckpoint checkpoint;
    unsigned seen = 0;
    // Members are taken in document order; an unknown name or a repeated one gives up on the fast
    // path rather than choosing which copy wins.
    for (const simdjson::dom::key_value_pair field : fields) {
        const auto* name = std::find(std::begin(kNames), std::end(kNames), field.key);
        if (name == std::end(kNames)) return std::nullopt;
        const auto index = static_cast<unsigned>(name - std::begin(kNames));
        // For example, a second byteOffset finds bit 3 already set in seen.
        if ((seen & 1u << index) != 0) return std::nullopt;
        seen |= 1u << index;
        bool read = false;
        switch (index) {
            case 0: {
                std::optional<std::string> identity;
                // text accepts null, so null is rejected here first: fileIdentity is a plain
                // string and has no none to store.
                read = !field.value.is_null() && text(field.value, identity);
                if (read) checkpoint.fileIdentity = std::move(*identity);
                break;
            }
            case 1:
                read = unsignedNumber(field.value, checkpoint.fileSize);
                break;
            case 2:
                read = date(field.value, checkpoint.modificationDate);
                break;
            case 3:
                read = unsignedNumber(field.value, checkpoint.byteOffset);
                break;
            case 4:
                read = text(field.value, checkpoint.sessionID);
                break;
            case 5:
                read = text(field.value, checkpoint.currentModel);
                break;
            case 6:
                read = signedNumber(field.value, checkpoint.previousTotalInput);
                break;
            case 7:
                read = signedNumber(field.value, checkpoint.previousTotalCachedInput);
                break;
            case 8:
                read = signedNumber(field.value, checkpoint.previousTotalOutput);
                break;
            // Index 9, precedingBytesHash, is the only one left after the cases above.
            default:
                read = text(field.value, checkpoint.precedingBytesHash);
                break;
        }
        if (!read) return std::nullopt;
    }
    // A checkpoint lacking a required member, for example one with no byteOffset, is left to the
    // strict decoding.
    if ((seen & kRequired) != kRequired) return std::nullopt;
    return checkpoint;
}

// The map as this program writes it, read with simdjson: every start loads thousands of
// checkpoints, and building the general JSON tree of them first took most of that time.
// Whatever lies outside that plain form (a repeated key, a member the plain form does not
// have or writes another way, text that is no JSON) gives nothing, and the general decoding
// decides what it means.
std::optional<std::map<std::string, UsageLogImportCheckpoint>> decodePlainCheckpointMap(std::string_view text) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    simdjson::dom::object members;
    // A top level that is not a JSON object, or text that is not JSON at all, returns none.
    if (parser.parse(padded).get(members) != simdjson::SUCCESS) return std::nullopt;
    std::map<std::string, UsageLogImportCheckpoint> values;
    for (const simdjson::dom::key_value_pair member : members) {
        simdjson::dom::object fields;
        if (member.value.get(fields) != simdjson::SUCCESS) return std::nullopt;
        std::optional<UsageLogImportCheckpoint> checkpoint = plainCheckpoint(fields);
        // A file key repeated at the top level makes emplace fail, which abandons the fast path so
        // the general decoding decides.
        if (!checkpoint || !values.emplace(member.key, std::move(*checkpoint)).second) return std::nullopt;
    }
    return values;
}

// The map holds one entry per file ever imported, thousands of them; parseJson builds it in
// linear time and refuses nesting too deep to walk. Each checkpoint goes through its own
// strict coding.
std::map<std::string, UsageLogImportCheckpoint> decodeCheckpointMap(std::string_view text) {
    // The fast reader returns none instead of throwing, so only maps outside the plain form pay
    // for the general tree; the fallback throws on anything it cannot decode, and the constructor
    // catches that.
    if (auto plain = decodePlainCheckpointMap(text)) return std::move(*plain);
    const Json document = parseJson(text);
    JsonDecoder(document).requireObject();
    std::map<std::string, UsageLogImportCheckpoint> values;
    for (auto member = document.begin(); member != document.end(); ++member) {
        // Each entry's decoder is given the entry's file key as its path, so an error names the
        // entry.
        values.emplace(member.key(),
                       UsageLogImportCheckpoint::decode(JsonDecoder(member.value(), {CodingKey::key(member.key())})));
    }
    return values;
}

// Writes the history identity first, as a kHistoryMember checkpoint with fileSize and byteOffset
// 0, then each entry in key order, in the plain form decodePlainCheckpointMap reads back; keys go
// through the JSON writer for escaping.
std::string encodeCheckpointMap(const std::map<std::string, UsageLogImportCheckpoint>& values,
                                const std::optional<std::string>& historyIdentity) {
    std::string text = "{";
    if (historyIdentity) {
        const UsageLogImportCheckpoint member{.fileIdentity = *historyIdentity};
        text += Json(UsageLogImportCheckpointStore::kHistoryMember).dump();
        text += ':';
        text += member.encodedText();
    }
    for (const auto& [fileKey, checkpoint] : values) {
        // A comma is due once anything follows the opening brace, whether that is the history
        // member or an earlier entry.
        if (text.size() > 1) text += ',';
        text += Json(fileKey).dump();
        text += ':';
        text += checkpoint.encodedText();
    }
    text += '}';
    return text;
}

}  // namespace

// Strict reading for any form other than the plain one: required members go through decode and
// decodeUnsigned, optional ones through decodeIfPresent, and errors propagate as exceptions.
UsageLogImportCheckpoint UsageLogImportCheckpoint::decode(const JsonDecoder& decoder) {
    decoder.requireObject();
    UsageLogImportCheckpoint checkpoint;
    checkpoint.fileIdentity = decoder.decode<std::string>(kFileIdentity);
    checkpoint.fileSize = decodeUnsigned(decoder, kFileSize);
    checkpoint.modificationDate = decoder.decodeIfPresent<Date>(kModificationDate);
    checkpoint.byteOffset = decodeUnsigned(decoder, kByteOffset);
    checkpoint.sessionID = decoder.decodeIfPresent<std::string>(kSessionID);
    checkpoint.currentModel = decoder.decodeIfPresent<std::string>(kCurrentModel);
    checkpoint.previousTotalInput = decoder.decodeIfPresent<int64_t>(kPreviousTotalInput);
    checkpoint.previousTotalCachedInput = decoder.decodeIfPresent<int64_t>(kPreviousTotalCachedInput);
    checkpoint.previousTotalOutput = decoder.decodeIfPresent<int64_t>(kPreviousTotalOutput);
    checkpoint.precedingBytesHash = decoder.decodeIfPresent<std::string>(kPrecedingBytesHash);
    return checkpoint;
}

// Written as text directly: a save writes thousands of checkpoints, and building a JSON
// value for each costs several times more. Texts and dates go through the JSON writer, so
// escaping and number forms are its own, and a date that is not finite fails the encoding.
std::string UsageLogImportCheckpoint::encodedText() const {
    std::string text = "{";
    // Puts a comma before every key except the first, then the quoted name; the names are
    // constants that need no escaping.
    auto key = [&](const char* name) {
        if (text.size() > 1) text += ',';
        text += '"';
        text += name;
        text += "\":";
    };
    auto string = [&](const char* name, const std::optional<std::string>& value) {
        if (!value) return;
        key(name);
        text += Json(*value).dump();
    };
    // Serves both uint64_t and int64_t optionals; an empty optional writes nothing.
    auto integer = [&](const char* name, auto value) {
        if (!value) return;
        key(name);
        text += std::to_string(*value);
    };
    // fileIdentity, fileSize and byteOffset are passed as engaged optionals, so they are always
    // written, even when zero, which plainCheckpoint's required mask relies on.
    string(kFileIdentity, fileIdentity);
    integer(kFileSize, std::optional<uint64_t>(fileSize));
    if (modificationDate) {
        key(kModificationDate);
        text += JsonCoding<Date>::encode(*modificationDate, {CodingKey::key(kModificationDate)}).dump();
    }
    integer(kByteOffset, std::optional<uint64_t>(byteOffset));
    string(kSessionID, sessionID);
    string(kCurrentModel, currentModel);
    integer(kPreviousTotalInput, previousTotalInput);
    integer(kPreviousTotalCachedInput, previousTotalCachedInput);
    integer(kPreviousTotalOutput, previousTotalOutput);
    string(kPrecedingBytesHash, precedingBytesHash);
    text += '}';
    return text;
}

std::string shortestDecimalText(double value) {
    char buffer[400];
    // With no precision given, to_chars gives the shortest fixed-notation text that reads back
    // exactly; 400 bytes hold the largest double's roughly 309 integer digits.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) return "0.0";
    std::string text(buffer, end);
    // An integral value such as 1733990400 gets ".0" appended; "nan" and "inf", found by their
    // letters, are left as they are.
    if (text.find('.') == std::string::npos && text.find_first_of("ni") == std::string::npos) text += ".0";
    return text;
}

FileSnapshot fileSnapshot(const std::filesystem::path& file) { return fileSnapshot(AT_FDCWD, file.c_str()); }

FileSnapshot fileSnapshot(int directoryFd, const char* name) {
    struct statx attributes {};
    // Symbolic links are followed. STATX_BTIME is only requested, and stx_mask reports whether the
    // kernel supplied it.
    if (statx(directoryFd, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &attributes) != 0) {
        throw std::system_error(errno, std::generic_category(), std::string("Cannot read the attributes of ") + name);
    }
    const uint64_t volume = makedev(attributes.stx_dev_major, attributes.stx_dev_minor);
    double created = 0;
    // Without a birth time, created stays 0, so the identity becomes "<volume>|0.0" and changes
    // only with the volume.
    if ((attributes.stx_mask & STATX_BTIME) != 0) {
        created = static_cast<double>(attributes.stx_btime.tv_sec) + attributes.stx_btime.tv_nsec / 1e9;
    }
    FileSnapshot snapshot;
    // For example, volume 2049 with a birth of 1733990400 s plus 123000000 ns gives
    // "2049|1733990400.123".
    snapshot.identity = std::to_string(volume) + "|" + shortestDecimalText(created);
    snapshot.size = attributes.stx_size;
    if ((attributes.stx_mask & STATX_MTIME) != 0) {
        // Counted from the reference date first, so the fraction keeps more of its digits.
        snapshot.modificationDate =
            Date{static_cast<double>(attributes.stx_mtime.tv_sec - static_cast<int64_t>(Date::unixOffset)) +
                 attributes.stx_mtime.tv_nsec / 1e9};
    }
    // Because statx followed links, this describes the link's target.
    snapshot.isRegularFile = S_ISREG(attributes.stx_mode);
    return snapshot;
}

bool checkpointIsStale(const UsageLogImportCheckpoint& checkpoint, const FileSnapshot& snapshot) {
    if (checkpoint.fileIdentity != snapshot.identity) return true;
    // With byteOffset 100: size 80 is stale. Size 120 keeps the checkpoint whatever its date, so
    // reading resumes at byte 100. Size 100 is stale only when the modification dates differ,
    // including when just one side has one.
    if (snapshot.size < checkpoint.byteOffset) return true;
    return snapshot.size == checkpoint.byteOffset && checkpoint.modificationDate != snapshot.modificationDate;
}

UsageLogImportCheckpointStore::UsageLogImportCheckpointStore(UserDefaults& defaults, std::string key)
    : defaults_(defaults), key_(std::move(key)) {
    const std::optional<std::string> stored = defaults_.data(key_);
    if (!stored) return;
    try {
        values_ = decodeCheckpointMap(*stored);
        // changed_ is cleared only here. A missing or undecodable value leaves it at its initial
        // true, so the next save replaces what is stored.
        changed_ = false;
    } catch (const std::exception&) {
        values_.clear();
    }
    // The history member is split off before reindex, so it is never looked up as a file entry;
    // only its fileIdentity is kept.
    if (const auto member = values_.find(kHistoryMember); member != values_.end()) {
        historyIdentity_ = std::move(member->second.fileIdentity);
        values_.erase(member);
    }
    // Must follow the last change to values_ here, because index_ holds views of the map's keys
    // and pointers to its values.
    reindex();
}

std::optional<UsageLogImportCheckpoint> UsageLogImportCheckpointStore::checkpoint(
    const std::filesystem::path& file) const {
    return checkpointForKey(fileKey(file));
}

std::optional<UsageLogImportCheckpoint> UsageLogImportCheckpointStore::checkpointForKey(const std::string& key) const {
    const UsageLogImportCheckpoint* found = findCheckpointForKey(key);
    if (found == nullptr) return std::nullopt;
    return *found;
}

void UsageLogImportCheckpointStore::setCheckpoint(const UsageLogImportCheckpoint& checkpoint,
                                                  const std::filesystem::path& file) {
    setCheckpointForKey(checkpoint, fileKey(file));
}

void UsageLogImportCheckpointStore::setCheckpointForKey(UsageLogImportCheckpoint checkpoint, const std::string& key) {
    // An existing entry is overwritten in place, which keeps index_'s pointer valid. An equal
    // checkpoint leaves changed_ alone, so reimporting an unchanged file costs no save.
    if (const auto found = index_.find(key); found != index_.end()) {
        if (!(*found->second == checkpoint)) {
            *found->second = std::move(checkpoint);
            changed_ = true;
        }
        return;
    }
    const auto entry = values_.emplace(key, std::move(checkpoint)).first;
    // The view points at the key stored in the map node, not at the caller's string; std::map
    // nodes do not move when other keys are inserted.
    index_.emplace(entry->first, &entry->second);
    changed_ = true;
}

void UsageLogImportCheckpointStore::restoreCheckpoint(const std::optional<UsageLogImportCheckpoint>& checkpoint,
                                                      const std::filesystem::path& file) {
    restoreCheckpointForKey(checkpoint, fileKey(file));
}

void UsageLogImportCheckpointStore::restoreCheckpointForKey(const std::optional<UsageLogImportCheckpoint>& checkpoint,
                                                            const std::string& key) {
    if (checkpoint) {
        setCheckpointForKey(*checkpoint, key);
    } else if (index_.erase(key) > 0) {
        values_.erase(key);
        changed_ = true;
    }
}

void UsageLogImportCheckpointStore::removeAll() {
    values_.clear();
    index_.clear();
    // changed_ is set even when the map was already empty.
    changed_ = true;
}

void UsageLogImportCheckpointStore::setHistoryIdentity(std::string identity) {
    // Setting the same identity again leaves changed_ alone.
    if (historyIdentity_ == identity) return;
    historyIdentity_ = std::move(identity);
    changed_ = true;
}

bool UsageLogImportCheckpointStore::save() { return save(prepareSave()); }

UsageLogImportCheckpointStore::PreparedSave UsageLogImportCheckpointStore::prepareSave() const {
    PreparedSave prepared;
    // An unchanged map yields needed false and no data, which save turns into a no-op returning
    // true.
    prepared.needed = changed_;
    if (!changed_) return prepared;
    // An encoding error, such as a non-finite date from encodedText, or a failure in prepareData
    // leaves data empty.
    try {
        prepared.data = defaults_.prepareData(encodeCheckpointMap(values_, historyIdentity_));
    } catch (const std::exception&) {
    }
    return prepared;
}

bool UsageLogImportCheckpointStore::save(PreparedSave prepared) {
    if (!prepared.needed) return true;
    if (!prepared.data) {
        // changed_ stays true here, so a later save tries again.
        defaults_.remove(key_);
        return false;
    }
    defaults_.setPreparedData(key_, std::move(prepared.data));
    // changed_ is cleared only after the defaults report success, so a failed write is retried by
    // the next save.
    if (!defaults_.lastWriteSucceeded()) return false;
    changed_ = false;
    return true;
}

namespace {

// Whether the path text is already standardized: no empty, "." or ".." component and no
// trailing separator. Paths made by the folder walk always are, and skipping the
// normalization matters when thousands of files are looked up per run.
bool isStandardized(std::string_view path) {
    if (path.empty() || (path.size() > 1 && path.back() == '/')) return false;
    size_t start = 0;
    // The loop also visits the piece after the last separator. For "/a/b" the pieces are "", "a"
    // and "b", and only the first may be empty. "/a//b" fails on its empty middle piece, and "/"
    // alone fails on the empty piece after it, so it goes to normalization.
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if ((component.empty() && start != 0) || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string keyOfStandardizedPath(std::string_view path) { return sha256Hex(path); }

}  // namespace

std::string UsageLogImportCheckpointStore::fileKey(const std::filesystem::path& file) {
    if (isStandardized(file.native())) return keyOfStandardizedPath(file.native());
    // lexically_normal resolves "." and ".." without touching the disk but keeps a trailing
    // separator, so "/a/./b/" becomes "/a/b/". The loop then trims that to "/a/b", which hashes
    // like the standardized path; the root stays "/".
    std::string path = file.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return keyOfStandardizedPath(path);
}

std::string UsageLogImportCheckpointStore::fileKeyOfText(std::string_view file) {
    // Standardized text is hashed as it is; only other text pays for building and normalizing a
    // path.
    return isStandardized(file) ? keyOfStandardizedPath(file) : fileKey(std::filesystem::path(file));
}

const UsageLogImportCheckpoint* UsageLogImportCheckpointStore::findCheckpointForKey(const std::string& key) const {
    const auto found = index_.find(key);
    // The pointer refers into the map node. It survives inserts of other keys but not the erasing
    // of this one or removeAll.
    return found == index_.end() ? nullptr : found->second;
}

void UsageLogImportCheckpointStore::reindex() {
    // Rebuilt from scratch, with space reserved first so the inserts do not rehash.
    index_.clear();
    index_.reserve(values_.size());
    for (auto& [key, checkpoint] : values_) index_.emplace(key, &checkpoint);
}

}  // namespace tallio
