#pragma once
// Window tests find a window's widgets one way: by object name, as the
// accessibility tests and a screen reader see them.

#include <QObject>
#include <QString>

namespace testing_support {

// The descendant of `parent` named `name`, of class T (or a subclass). A
// missing one ends the test program, naming it: every check after it would
// only report a null pointer.
template <class T>
T* child(const QObject* parent, const QString& name) {
    T* found = parent->findChild<T*>(name);
    if (!found)
        qFatal("no %s named \"%s\" under %s \"%s\"", T::staticMetaObject.className(), qPrintable(name),
               parent->metaObject()->className(), qPrintable(parent->objectName()));
    return found;
}

}  // namespace testing_support
