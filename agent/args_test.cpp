// kor-agent's one size parser, errno names and the failure object of --json.
#include "agent/args.h"
#include "agent/libagent.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace
{

TEST(ParseSize, AcceptsBytesAndBinaryUnitsInEveryCommonSpelling)
{
        // The last row is the upper bound itself: 8589934592 is 2^33, and shifted by 30 for G it
        // makes exactly 2^63, which must still pass.
        struct {
                const char *text;
                uint64_t bytes;
        } cases[] = {
            {"4096", 4096},       {"0", 0},
            {"4096B", 4096},      {"64K", 64 << 10},
            {"64k", 64 << 10},    {"64KiB", 64 << 10},
            {"64KB", 64 << 10},   {"64kb", 64 << 10},
            {"1M", 1 << 20},      {"1MiB", 1 << 20},
            {"1mb", 1 << 20},     {"2G", 2ull << 30},
            {"2GiB", 2ull << 30}, {"8589934592G", 1ull << 63},
        };
        for (const auto &c : cases)
                EXPECT_EQ(kor::parse_size(c.text, "--buffer"), c.bytes) << c.text;
}

TEST(ParseSize, RefusesAnythingElseSayingWhatItExpected)
{
        // Each text fails at one of the parser's steps: "", "M" and " 1M" have no leading digit,
        // "1T" has an unknown prefix, "1Mi" and "1KK" have a bad rest after a good prefix, "0x10"
        // is a 0 with the unit "x10", and the last has 20 digits, one more than is ever converted.
        const char *bad[] = {"",    "huge",  "garbage", "M",   "1.5M",
                             "-1",  " 1M",   "1M ",     "1 M", "1T",
                             "1Mi", "1MiBs", "0x10",    "1KK", "99999999999999999999"};
        for (const char *t : bad) {
                try {
                        kor::parse_size(t, "--buffer");
                        // ADD_FAILURE neither throws nor returns, so the remaining texts are still
                        // tried.
                        ADD_FAILURE() << "'" << t << "' was taken as a size";
                } catch (const kor::agent_error &e) {
                        std::string msg = e.what();
                        EXPECT_NE(msg.find("--buffer: '" + std::string(t) + "' is not a size"),
                                  std::string::npos)
                            << msg;
                        EXPECT_NE(msg.find("K, M or G"), std::string::npos) << msg;
                }
        }
        // Past 2^63 bytes: a number, but too large.
        try {
                // One more than the largest G value: ten digits and a good unit, so only the limit
                // check can refuse it, with its own message.
                kor::parse_size("8589934593G", "--buffer");
                ADD_FAILURE() << "a size past 2^63 bytes was taken";
        } catch (const kor::agent_error &e) {
                EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
        }
}

TEST(FailureJson, CarriesTheMessageTheErrnoNameAndTheSessionText)
{
        kor::agent_error e("read of /dev/zel1 at byte 4096 failed", EIO, "FILE IO ERROR");
        nlohmann::json j = kor::failure_json("backup", e);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["cmd"], "backup");
        EXPECT_EQ(j["error"], e.what());
        EXPECT_EQ(j["errno"], EIO);
        EXPECT_EQ(j["errno_name"], "EIO");
        EXPECT_EQ(j["session_error"], "FILE IO ERROR");

        // A plain std::runtime_error takes the path where the cast to agent_error gives null: the
        // message is kept, the other fields are zero or empty.
        nlohmann::json plain = kor::failure_json("status", std::runtime_error("no answer"));
        EXPECT_EQ(plain["error"], "no answer");
        EXPECT_EQ(plain["errno"], 0);
        EXPECT_EQ(plain["errno_name"], "");
        EXPECT_EQ(plain["session_error"], "");
        EXPECT_EQ(kor::errno_name(ENOSPC), "ENOSPC");
}

} // namespace
