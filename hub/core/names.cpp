#include "hub/core/names.h"

#include <QString>

namespace hub {

std::string clean_name(const std::string& name) {
    QString s = QString::fromStdString(name);
    for (QChar& c : s) {
        if (c == u'|' || c == u',' || c == u';' || c.category() == QChar::Other_Control) c = u'_';
    }
    return s.toStdString();
}

std::string clean_text(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace hub
