/*
 * Counts connections that have not joined yet, per address and in total, and limits how often
 * refusals are logged. Each successful admit needs exactly one give_back for the same address, or
 * the counts drift.
 */
#include "hub/core/admissions.h"

namespace hub {

std::string refusal_text(Refusal why, const std::string& ip) {
    switch (why) {
    case Refusal::address_bound: return "troppe in attesa [" + ip + "]";
    case Refusal::total_bound: return "troppe in attesa in totale";
    default: return "risorse di sistema esaurite";
    }
}

Refusal Admissions::admit(const std::string& ip) {
    auto it = per_address_.find(ip);
    int from_ip = it == per_address_.end() ? 0 : it->second;
    if (from_ip >= max_joining_per_address) return Refusal::address_bound;
    if (count_ >= max_joining) return Refusal::total_bound;
    ++per_address_[ip];
    ++count_;
    return Refusal::none;
}

void Admissions::give_back(const std::string& ip) {
    auto count = per_address_.find(ip);
    // An address leaves the map when its count reaches zero, so the map does not grow with every
    // address ever seen.
    if (count != per_address_.end() && --count->second <= 0) per_address_.erase(count);
    --count_;
}

bool Admissions::refusal_log_due(std::chrono::steady_clock::time_point now) {
    if (refusal_logged_ && now - *refusal_logged_ < refusal_log_interval) return false;
    refusal_logged_ = now;
    return true;
}

}  // namespace hub
