/*
 * Replaces characters that would upset a line or a user list, and cuts long names by whole
 * characters.
 */
#include "hub/core/names.h"

#include <QList>
#include <QString>

#include "protocol/text.h"

namespace hub {

std::string clean_name(const std::string& name) {
    QString s = QString::fromStdString(proto::replace_forging(name, U'_'));
    for (QChar& c : s) {
        if (c == u'|' || c == u',' || c == u';' || c.category() == QChar::Other_Control) c = u'_';
    }
    if (s.size() > static_cast<qsizetype>(max_name_chars)) {  // never fewer units than characters
        // QString counts UTF-16 units, and a character outside the basic plane takes two: 40 of
        // them make 80 units but 40 characters, so nothing is cut. Cutting here also never splits
        // a pair.
        QList<uint> chars = s.toUcs4();
        if (chars.size() > static_cast<qsizetype>(max_name_chars)) {
            chars.resize(static_cast<qsizetype>(max_name_chars));
            s = QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), chars.size());
        }
    }
    return s.toStdString();
}

std::string clean_text(std::string text) { return proto::replace_forging(text, U' '); }

}  // namespace hub
