/*
 * Checks how IVR parameters lie in Str1, once with a flag in Arg and once with a phone number as
 * text.
 */
#include "protocol/ivr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/imm.h"
#include "protocol/imm_codes.h"

namespace mirel::protocol {
namespace {

TEST(IvrTest, ParamsFillStr1AsTheStateMachineSendsThem) {
    IMM imm = ImmZero();
    imm.Type = MSG_TYPE_IVR_EVENT;
    imm.Message = IVR_START;
    IvrParams p{};
    p.CallId = IVR_CALL_ID;
    p.Context = IVR_CX_CALL_FORWARD;
    p.Arg[0] = 1;
    IvrParamsEncode(p, imm.Str1);
    // 2001 is 0x07D1, so the call id starts with 0xD1, 0x07; the context and the flag follow as
    // little-endian words.
    const uint8_t expect[12] = {0xD1, 0x07, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(imm.Str1, expect, sizeof(expect)), 0);
    for (size_t i = 12; i < kIvrParamsSize; ++i) EXPECT_EQ(imm.Str1[i], 0) << i;

    IvrParams back = IvrParamsDecode(imm.Str1);
    EXPECT_EQ(back.CallId, 2001u);
    EXPECT_EQ(back.Context, 1u);
    EXPECT_EQ(IvrArgFlag(back), 1u);
}

TEST(IvrTest, ConnectToCarriesTheNumberAsText) {
    char str1[kIvrParamsSize];
    // The 0x55 fill makes any byte the encoder leaves unwritten show up, such as byte 31 checked
    // below.
    std::memset(str1, 0x55, sizeof(str1));
    IvrParams p{};
    p.CallId = IVR_CALL_ID;
    p.Context = 1;
    // strncpy pads the ten digits with zeros up to 20 bytes, which gives the text its terminator.
    std::strncpy(reinterpret_cast<char*>(p.Arg), "0123456789", kIvrArgSize);
    IvrParamsEncode(p, str1);
    EXPECT_STREQ(str1 + kIvrOffArg, "0123456789");
    EXPECT_EQ(str1[31], 0);
}

}  // namespace
}  // namespace mirel::protocol
