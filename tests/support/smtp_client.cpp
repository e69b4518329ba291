// The SMTP test client.
#include "support/smtp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quillmere::testing {

SmtpClient::SmtpClient(std::uint16_t port, std::chrono::milliseconds read_timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    timeval tv{};
    tv.tv_sec = read_timeout.count() / 1000;
    tv.tv_usec = (read_timeout.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
}

SmtpClient::~SmtpClient() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool SmtpClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string SmtpClient::reply() {
    for (;;) {
        // Complete lines so far; the reply ends with the first "NNN " line.
        std::size_t at = 0;
        while (true) {
            const auto end = pending_.find("\r\n", at);
            if (end == std::string::npos)
                break;
            if (end - at >= 4 && pending_[at + 3] == ' ') {
                std::string whole = pending_.substr(0, end + 2);
                pending_.erase(0, end + 2);
                return whole;
            }
            at = end + 2;
        }
        char chunk[4096];
        const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            return std::exchange(pending_, {});
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

void SmtpClient::finish_sending() {
    ::shutdown(fd_, SHUT_WR);
}

std::string SmtpClient::read_once() {
    if (!pending_.empty())
        return std::exchange(pending_, {});
    char chunk[4096];
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    return got > 0 ? std::string(chunk, static_cast<std::size_t>(got)) : std::string();
}

bool SmtpClient::readable_within(std::chrono::milliseconds wait) {
    if (!pending_.empty())
        return true;
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
}

bool SmtpClient::closed_without_reply() {
    if (!pending_.empty())
        return false;
    char chunk[256];
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got == 0)
        return true;
    if (got < 0)
        return errno == ECONNRESET;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return false;
}

std::uint16_t SmtpClient::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string SmtpClient::transaction(std::string_view from, const std::vector<std::string>& to,
                                    std::string_view data) {
    auto step = [&](const std::string& line, std::string_view code) -> std::optional<std::string> {
        auto answer = exchange(line);
        if (!answer.starts_with(code))
            return answer;
        return std::nullopt;
    };
    if (auto refused = step("MAIL FROM:<" + std::string(from) + ">\r\n", "250"))
        return *refused;
    for (const auto& recipient : to)
        if (auto refused = step("RCPT TO:<" + recipient + ">\r\n", "250"))
            return *refused;
    if (auto refused = step("DATA\r\n", "354"))
        return *refused;
    return exchange(std::string(data) + ".\r\n");
}

} // namespace quillmere::testing
