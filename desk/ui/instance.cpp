#include "desk/ui/instance.h"

#include <QMessageBox>

namespace desk {

std::unique_ptr<InstanceGuard> check_single_instance() {
    auto guard = std::make_unique<InstanceGuard>();
    // No address reuse and a backlog of one: nobody is ever accepted here.
    asio::error_code ec;
    guard->held.open(asio::ip::tcp::v4(), ec);
    if (!ec) guard->held.bind({asio::ip::make_address_v4("127.0.0.1"), 65432}, ec);
    if (!ec) guard->held.listen(1, ec);
    if (!ec) return guard;
    QMessageBox::warning(nullptr, QStringLiteral("Quorvo"), QStringLiteral("L'appplicazione è già in esecuzione"));
    return nullptr;
}

}  // namespace desk
