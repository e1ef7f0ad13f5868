#pragma once
// Desktop notifications for messages from others while the window is not in front.

#include <QString>

class QSystemTrayIcon;
class QWidget;

namespace desk {

// False only while the window is shown normally and one of the program's
// widgets has the keyboard focus.
bool should_notify(const QWidget& root);

// Asks the desktop's notification service; without one, the tray's own
// balloon; when both fail, "[NOTIFY ERROR] {error}" on standard output.
// Returns at once; tray may be null.
void show_notification(QSystemTrayIcon* tray, const QString& title, const QString& message);

}  // namespace desk
