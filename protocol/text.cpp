#include "protocol/text.h"

#include <chrono>
#include <cstdint>

#include <QByteArrayView>
#include <QString>
#include <QDateTime>

namespace proto {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string std_of(const QString& s) { return s.toStdString(); }

// Length a lead byte announces, 0 for a byte that cannot start a character.
std::size_t announced_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// True when some continuation completes `part` into a valid character.
bool can_complete(std::string_view part, std::size_t length) {
    for (char second : {'\x80', '\x90', '\xA0'}) {
        std::string candidate(part);
        while (candidate.size() < length) candidate += candidate.size() == 1 ? second : '\x80';
        if (is_valid_utf8(candidate)) return true;
    }
    return false;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    return QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())).isValidUtf8();
}

std::size_t incomplete_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t length = announced_length(lead);
        if (length > back && can_complete(bytes.substr(bytes.size() - back), length)) return back;
        return 0;
    }
    return 0;
}

std::string decode_dropping_invalid(std::string_view bytes, std::string& carry) {
    std::string in = carry + std::string(bytes);
    carry.clear();
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t length = announced_length(static_cast<unsigned char>(in[i]));
        if (length == 0) {
            ++i;
            continue;
        }
        if (i + length > in.size()) {
            std::string_view rest = std::string_view(in).substr(i);
            if (incomplete_tail(rest) == rest.size()) {
                carry = rest;
                break;
            }
            ++i;
            continue;
        }
        std::string_view one = std::string_view(in).substr(i, length);
        if (is_valid_utf8(one)) {
            out += one;
            i += length;
        } else {
            ++i;
        }
    }
    return out;
}

std::string trim(std::string_view utf8) { return std_of(qs(utf8).trimmed()); }

std::string lower(std::string_view utf8) { return std_of(qs(utf8).toLower()); }

std::string capitalize(std::string_view utf8) {
    QString s = qs(utf8);
    if (s.isEmpty()) return {};
    // The first character may be a surrogate pair.
    qsizetype first = (s.size() > 1 && s[0].isHighSurrogate() && s[1].isLowSurrogate()) ? 2 : 1;
    return std_of(s.left(first).toUpper() + s.mid(first).toLower());
}

bool forges_layout(char32_t c) {
    switch (c) {
        case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85:  // line breaks
        case 0x2028: case 0x2029:                               // line and paragraph separators
            return true;
        default:
            return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);  // bidi controls
    }
}

std::string replace_forging(std::string_view utf8, char32_t with) {
    QList<uint> chars = qs(utf8).toUcs4();
    bool changed = false;
    for (uint& c : chars) {
        if (forges_layout(c)) {
            c = with;
            changed = true;
        }
    }
    if (!changed) return std::string(utf8);
    return std_of(QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), chars.size()));
}

std::size_t code_points(std::string_view utf8) {
    return static_cast<std::size_t>(qs(utf8).toUcs4().size());
}

std::optional<long> parse_whole_number(std::string_view text) {
    bool ok = false;
    long value = qs(text).trimmed().toLong(&ok, 10);
    if (!ok) return std::nullopt;
    return value;
}

// Worked out once a second per thread: the local time reads the zone file
// under a process-wide lock, which every logged message would otherwise take.
std::string now() {
    thread_local std::int64_t cached_second = -1;
    thread_local std::string cached;
    auto second = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (second != cached_second) {
        cached = std_of(QDateTime::fromSecsSinceEpoch(second).time().toString(QStringLiteral("HH:mm:ss")));
        cached_second = second;
    }
    return cached;
}

}  // namespace proto
