#pragma once
// The tray image: icona.ico as it is, or with a red cross while disconnected.

#include <QImage>

namespace desk {

// The largest image of icona.ico (working folder, else installed) as RGBA, read at
// each call; a dark square with a light blue one inside when it can't be read.
QImage base_image();

// A new tray image each call. Disconnected adds the red cross over the base.
QImage create_icon(bool connected = true);

// The image with a round orange mark at its top right: messages not read yet.
QImage with_unread_mark(QImage img);

}  // namespace desk
