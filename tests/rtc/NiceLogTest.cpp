#include <gtest/gtest.h>

#include "ice/nicelog.hpp"

namespace rtc::impl {
namespace {

TEST(NiceLog, ScrubMasksSecretsAndPasswordValues)
{
    NiceLog::addSecret("turnuser-1");
    NiceLog::addSecret("s3cretPwdValue1234567890");
    NiceLog::addSecret("s3cretPwd");  // a secret inside a longer one
    struct Case
    {
        const char* line;
        const char* scrubbed;
    };
    const Case cases[] = {
        {"STUN-CC REQ username='abcd:efgh' (9), password='0123456789' (10), prio=1",
         "STUN-CC REQ username='abcd:efgh' (9), password='***' (10), prio=1"},
        {"password='' and password='x'", "password='***' and password='***'"},
        {"truncated password='abc", "truncated password='***"},
        {"added relay server with user/pass : turnuser-1 -- ****", "added relay server with user/pass : *** -- ****"},
        {"pwd s3cretPwdValue1234567890 twice s3cretPwdValue1234567890", "pwd *** twice ***"},
        {"short s3cretPwd", "short ***"},
        {"nothing secret here", "nothing secret here"},
        {"key : 0x0123456789abcdefABCDEF", "key : 0x***"},
        {"  key     : 0x6c6e5a67 tail", "  key     : 0x*** tail"},
        {"key:0xdeadbeef key : 0x", "key:0x*** key : 0x***"},
        {"keys are not dumps: 0x1234, key 0x12, key = 0xab", "keys are not dumps: 0x1234, key 0x12, key = 0xab"},
        {"hex of a secret 7475726e757365722d31 and 7475726E757365722D31", "hex of a secret *** and ***"},
        {"username: 0x7475726e757365722d31", "username: 0x***"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NiceLog::scrub(c.line), c.scrubbed);

    NiceLog::addSecret("turnuser-1");
    NiceLog::removeSecret("turnuser-1");
    EXPECT_EQ(NiceLog::scrub("turnuser-1"), "***") << "still registered once";
    NiceLog::removeSecret("turnuser-1");
    NiceLog::removeSecret("s3cretPwdValue1234567890");
    NiceLog::removeSecret("s3cretPwd");
    EXPECT_EQ(NiceLog::scrub("turnuser-1 s3cretPwd"), "turnuser-1 s3cretPwd");
}

}  // namespace
}  // namespace rtc::impl
