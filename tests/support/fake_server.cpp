#include "tests/support/fake_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace test_support {

namespace {

// cpp-httplib fills a table of method names in a function-local static the
// first time it reads a request line. Later handler threads find it through
// the guard's fast path, a plain load inside the library that
// ThreadSanitizer cannot see, so two servers' handler threads would look
// unordered against the first one. The first request is read here, on a
// server whose threads are joined before any server of the tests starts.
void read_a_first_request() {
    static std::once_flag once;
    std::call_once(once, [] {
        httplib::Server first;
        first.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
        const int port = first.bind_to_any_port("127.0.0.1");
        if (port <= 0) return;
        std::thread listener([&first] { first.listen_after_bind(); });
        while (!first.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            httplib::Client client("127.0.0.1", port);
            client.Get("/");
        }
        first.stop();
        listener.join();
    });
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

FakeServer::FakeServer() {
    // Recorded after routing: only then has cpp-httplib read the request body.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard g(mutex_);
        requests_.push_back({req.method, req.path, req.body, req.headers});
    });
    server_.set_keep_alive_max_count(100);
    server_.set_tcp_nodelay(true);
    // Enough handler threads that the server never caps a client's parallelism
    // (the library's default follows the machine's core count).
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::start() {
    read_a_first_request();
    int listening = -1;
    server_.set_socket_options([&listening](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = sock;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake server could not bind 127.0.0.1");
    // A worker pool connects all at once: the library's backlog of 5 drops
    // connections, which then stall a second on the SYN retry.
    if (listening >= 0) ::listen(listening, 64);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeServer::stop() {
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard g(mutex_);
    return requests_;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard g(mutex_);
    return requests_.size();
}

void FakeServer::clear_requests() {
    std::lock_guard g(mutex_);
    requests_.clear();
}

namespace {

// Binds a loopback socket to `port` (0: any) and releases it; the port bound, or 0.
int bind_and_release(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no socket for a free port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t size = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace

int unused_port() {
    const int port = bind_and_release(0);
    if (port == 0) throw std::runtime_error("no free loopback port");
    return port;
}

std::optional<int> refused_port(int port) {
    if (bind_and_release(port) != port) return std::nullopt;
    return port;
}

}  // namespace test_support
