#include "hub/core/aliases.h"

#include <QFile>
#include <QXmlStreamReader>

#include <optional>

namespace hub {

namespace {

using Text = std::optional<QString>;  // an element without character data has no text

bool is_named(const QXmlStreamReader& xml, QLatin1StringView name) {
    return xml.namespaceUri().isEmpty() && xml.name() == name;
}

// Reads the current element to its end. Its text is the character data
// before its first child element.
Text read_text(QXmlStreamReader& xml) {
    Text text;
    bool before_child = true;
    for (int depth = 1; depth > 0 && !xml.atEnd();) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            before_child = depth == 1 ? false : before_child;
            ++depth;
            break;
        case QXmlStreamReader::EndElement: --depth; break;
        case QXmlStreamReader::Characters:
            if (depth == 1 && before_child) text = text.value_or(QString()) + xml.text().toString();
            break;
        default: break;
        }
    }
    return text;
}

struct Entry {
    bool has_ip = false, has_username = false, has_alias = false;
    Text ip, username, alias;
};

// Reads one `user` element; only the first child of each name counts.
Entry read_entry(QXmlStreamReader& xml) {
    Entry e;
    while (xml.readNextStartElement()) {
        if (is_named(xml, QLatin1StringView("ip")) && !e.has_ip) {
            e.has_ip = true;
            e.ip = read_text(xml);
        } else if (is_named(xml, QLatin1StringView("username")) && !e.has_username) {
            e.has_username = true;
            e.username = read_text(xml);
        } else if (is_named(xml, QLatin1StringView("alias")) && !e.has_alias) {
            e.has_alias = true;
            e.alias = read_text(xml);
        } else {
            xml.skipCurrentElement();
        }
    }
    return e;
}

}  // namespace

std::string get_alias(const std::string& path, const std::string& ip, const std::string& username) {
    QFile file(QString::fromStdString(path));
    if (file.size() > alias_file_limit || !file.open(QIODevice::ReadOnly)) return username;
    QByteArray bytes = file.read(alias_file_limit + 1);
    if (bytes.size() > alias_file_limit) return username;

    // The reader decodes by the declared encoding and caps entity expansion.
    QXmlStreamReader xml(bytes);
    const QString want_ip = QString::fromStdString(ip);
    const QString want_name = QString::fromStdString(username);
    std::optional<QString> found;
    bool searching = true;
    if (xml.readNextStartElement()) {
        while (xml.readNextStartElement()) {
            if (!searching || !is_named(xml, QLatin1StringView("user"))) {
                xml.skipCurrentElement();
                continue;
            }
            Entry e = read_entry(xml);
            if (!e.has_ip || !e.has_username || !e.has_alias) {
                searching = false;  // an incomplete entry ends the search
            } else if (e.ip == want_ip && e.username == want_name) {
                searching = false;
                found = e.alias;  // an alias without text keeps the name
            }
        }
    }
    // The whole document must be well-formed, also after the matching entry.
    while (!xml.atEnd()) xml.readNext();
    if (xml.hasError() || !found) return username;
    return found->toStdString();
}

}  // namespace hub
