#pragma once
// What assistive tools read of a LogView: the whole log as one read-only
// multi-line text, each line followed by a line feed.

#include <QAccessibleWidget>

#include <cstdint>

namespace widgets {

class LogView;

// The text interface reads only the lines each call needs, so a reader that
// walks a long log line by line never makes the program copy all of it.
QAccessibleInterface* log_view_accessible(const QString& class_name, QObject* object);

// An offset into the whole log as the interface's int, clamped.
int clamp_to_int(std::int64_t n);

}  // namespace widgets
