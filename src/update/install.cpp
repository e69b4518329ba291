// Installing a verified package in place of the program (written beside it, renamed over it) and
// restarting into the program installed last, with the same arguments.
#include "update/update.hpp"

#include "update/steps.hpp"
#include "util/descriptors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace quillmere::update {
namespace {

namespace fs = std::filesystem;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string error_text() {
    return std::strerror(errno);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What restart() starts: the program the last install put in place, if any.
std::mutex installed_mutex;
std::optional<fs::path> installed_program;

} // namespace

namespace detail {

std::expected<fs::path, std::string> resolve_target(const fs::path& configured) {
    std::error_code ec;
    fs::path target = configured.empty() ? fs::read_symlink("/proc/self/exe", ec) : configured;
    if (ec)
        return std::unexpected(fmt::format("Cannot find the running program: {}", ec.message()));
    // A link to the program (e.g. in a bin directory) stays a link; the file behind it is replaced.
    fs::path resolved = fs::canonical(target, ec);
    if (ec)
        return std::unexpected(
            fmt::format("Cannot find the installed program {}: {}", target.string(), ec.message()));
    return resolved;
}

std::expected<void, std::string> install(std::string_view package, const fs::path& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0)
        return std::unexpected(
            fmt::format("Cannot install the update over {}: {}", target.string(), error_text()));
    if (!S_ISREG(old.st_mode))
        return std::unexpected(
            fmt::format("Cannot install the update over {}: not a regular file", target.string()));
    fs::path directory = target.parent_path();
    std::string temporary =
        (directory / ("." + target.filename().string() + ".update-XXXXXX")).string();
    Fd file{::mkstemp(temporary.data())};
    if (file.fd < 0)
        return std::unexpected(
            fmt::format("Cannot write the update into {}: {}", directory.string(), error_text()));
    // The reason is taken from errno before anything else can change it.
    auto fail = [&](const char* what, const fs::path& where) -> std::expected<void, std::string> {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(
            fmt::format("{} {}: {}", what, where.string(), std::strerror(error)));
    };
    if (!write_all(file.fd, package) || ::fsync(file.fd) != 0)
        return fail("Cannot write the update into", directory);
    // Executable only now that it is complete and verified. Always 0755: a setuid or setgid bit
    // on the old file (set by someone, for some reason) must not pass to a program that came
    // over the network, and the program needs no other mode.
    if (::fchmod(file.fd, 0755) != 0)
        return fail("Cannot make the update executable in", directory);
    int closing = file.fd;
    file.fd = -1;
    if (::close(closing) != 0)
        return fail("Cannot write the update into", directory);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail("Cannot replace", target);
    // The rename itself must survive a crash too.
    Fd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0)
        ::fsync(dir.fd);
    std::lock_guard lock(installed_mutex);
    installed_program = target;
    return {};
}

} // namespace detail

std::string restart() {
    fs::path program;
    {
        std::lock_guard lock(installed_mutex);
        if (installed_program)
            program = *installed_program;
    }
    if (program.empty()) {
        std::error_code ec;
        program = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
            return fmt::format("Cannot find the running program: {}", ec.message());
        // Once the file has been replaced the kernel names the old one this way.
        constexpr std::string_view deleted = " (deleted)";
        if (std::string name = program.string(); name.ends_with(deleted))
            program = name.substr(0, name.size() - deleted.size());
    }
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    std::vector<std::string> args;
    std::string all = raw.str();
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (args.empty())
        args.push_back(program.string());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Descriptors this process holds (the SMTP listener among them) must not reach the new
    // program, or it could not listen on the same port again.
    util::close_on_exec_from(3);
    ::execv(program.c_str(), argv.data());
    return fmt::format("Cannot start {}: {}", program.string(), error_text());
}

} // namespace quillmere::update
