#include "desk/ui/instance.h"

#include <QMessageBox>

namespace desk {

std::optional<net::Socket> check_single_instance() {
    // No address reuse and a backlog of one: nobody is ever accepted here.
    if (auto held = net::tcp_listen("127.0.0.1", 65432, 1)) return held;
    QMessageBox::warning(nullptr, QStringLiteral("Quorvo"), QStringLiteral("L'appplicazione è già in esecuzione"));
    return std::nullopt;
}

}  // namespace desk
