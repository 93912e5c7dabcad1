#include "support/HeldPort.h"

#include <initializer_list>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumbrane::test {

HeldPort::HeldPort()
{
    v4 = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (v4 < 0 || ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port = ntohs(a.sin_port);
    v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(port);
    if (v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0)
    {
        ::close(v6);
        v6 = -1;
    }
}

HeldPort::~HeldPort()
{
    for (int fd : {v4, v6})
        if (fd >= 0)
            ::close(fd);
}

}  // namespace lumbrane::test
