/*
 * Accepts loopback connections one at a time on a background thread, gathers each request until it
 * is complete, stores it and closes the socket. The constructor listens before it starts the
 * thread, and the destructor stops and joins the thread before closing the listening socket it
 * uses. The mutex guards the request list, which tests read while the thread appends.
 */
#include "tests/support/drop_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace {

// Length of the body announced in a header block; 0 when none.
std::size_t content_length(const std::string& head) {
    std::string lower;
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The leading newline matches the name only at the start of a line. The pattern is 16
    // characters long, and lowercasing keeps offsets, so the number is read from the original
    // text.
    const auto at = lower.find("\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoull(head.c_str() + at + 16, nullptr, 10));
}

}  // namespace

DropServer::DropServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reports.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("drop server could not listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

DropServer::~DropServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::vector<std::string> DropServer::requests() const {
    std::lock_guard g(mutex_);
    return requests_;
}

void DropServer::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Waking every 20 ms lets the loop notice stop_ without a connection.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::string data;
        char buf[65536];
        for (;;) {
            const auto head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length(data.substr(0, head_end))) {
                break;
            }
            pollfd c{fd, POLLIN, 0};
            // After two silent seconds, whatever has arrived is recorded as it stands.
            if (::poll(&c, 1, 2000) <= 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard g(mutex_);
            requests_.push_back(data);
        }
        ::close(fd);
    }
}

}  // namespace test_support
