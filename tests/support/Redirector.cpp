#include "tests/support/Redirector.h"

namespace fakehost {

uint16_t Redirector::AddFront(const ConnectionRecord& target) {
    // No lock around the fronts' call: their thread takes it in OnRelayOpen.
    // No client can come before the port is returned, so the record is in
    // place for the first.
    const uint16_t port = m_fronts.AddFront(target.dwServerAddr, target.wServerPort);
    if (port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_targets[port] = target;
    }
    return port;
}

void Redirector::OnRelayOpen(const qlfronts::FrontConnection& conn) {
    ConnectionRecord record;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_targets.find(conn.wFrontPort);
        if (it == m_targets.end()) return;
        record = it->second;
    }
    m_filter.MapConnection(conn.wSourcePort, record);
}

void Redirector::OnRelayClosed(const qlfronts::FrontConnection& conn) { m_filter.UnmapConnection(conn.wSourcePort); }

}  // namespace fakehost
