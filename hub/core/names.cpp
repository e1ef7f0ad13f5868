#include "hub/core/names.h"

#include <QString>

#include "protocol/text.h"

namespace hub {

std::string clean_name(const std::string& name) {
    QString s = QString::fromStdString(proto::replace_forging(name, U'_'));
    for (QChar& c : s) {
        if (c == u'|' || c == u',' || c == u';' || c.category() == QChar::Other_Control) c = u'_';
    }
    return s.toStdString();
}

std::string clean_text(std::string text) { return proto::replace_forging(text, U' '); }

}  // namespace hub
