// The capture server when the process runs out of descriptors: it neither spins on the failing
// accept nor stops, and serves the waiting connection once a descriptor is free again.
//
// Built apart from the other SMTP tests (see tests/smtp/tests.cmake): UndefinedBehaviorSanitizer
// checks an object's dynamic type through a pipe the first time it meets that type, and with no
// descriptor left that check fails on sound code. This build leaves out that one check;
// AddressSanitizer and the other checks stay on.
#include "../harness.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace quillmere::smtp {
namespace {

using namespace testing;

const std::string greeting = "220 Quillmere SMTP Ready\r\n";
const std::string ok = "250 OK\r\n";

TEST(SmtpDescriptors, RunningOutOfDescriptorsNeitherSpinsNorStopsTheServer) {
    TestServer server;
    ASSERT_TRUE(server.wait_listening());
    Client served(server.port());
    EXPECT_EQ(served.reply(), greeting);

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    Client waiting(server.port()); // connected, in the backlog until a descriptor is free
    // Every descriptor below the lowest free one is taken, so that one is the limit.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    SmtpLog::get().clear();
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The first refusal is logged; then the server goes on, pausing between attempts.
    const bool refused = SmtpLog::get().wait_for("error Accept error: Too many open files");
    std::this_thread::sleep_for(500ms);
    // The open session is still served meanwhile.
    const std::string answer = served.exchange("NOOP\r\n");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

    EXPECT_TRUE(refused);
    EXPECT_EQ(answer, ok);
    // Paused between attempts; without the pause there are thousands in half a second.
    EXPECT_LE(SmtpLog::get().count_starting_with("error Accept error: "), 20u);
    EXPECT_EQ(waiting.reply(), greeting);
}

} // namespace
} // namespace quillmere::smtp
