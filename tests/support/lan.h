#pragma once
// The private network that tests/tools/lan-run lays out around a test.

#include <string>
#include <vector>

namespace lan {

// True inside lan-run; tests that open sockets refuse to run anywhere else.
bool inside();
std::string hub_ip();                 // the test's own address on the bridge
std::vector<std::string> host_ips();  // one per extra host, h1 first
std::string silent_ip();              // a neighbour that never answers

// Moves the calling thread into host i (1-based) until destroyed: sockets it
// creates meanwhile belong to that host and keep its address.
class InHost {
public:
    explicit InHost(int host);
    ~InHost();
    InHost(const InHost&) = delete;
    InHost& operator=(const InHost&) = delete;

private:
    int home_ = -1;
};

// Moves the calling thread into a fresh network with no route at all.
void isolate_thread();

// Runs a shell command inside host i (1-based); returns its exit status.
int run_in_host(int host, const std::string& command);

}  // namespace lan
