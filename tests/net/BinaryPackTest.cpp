/*
 * Checks the BinaryPack encoder, decoder, chunk splitter and chunk assembler. Values are built as
 * JSON, encoded and compared as hex text, or decoded and compared as values; the assembler is fed
 * frames made by encodeChunked() or built by hand with faults in them. The small helpers at the
 * top produce inputs whose encoded size is easy to work out. The last part sends the same values
 * through the reference JavaScript library under Node and records, case by case, where the two
 * agree and where they are known to differ.
 */
#include "net/BinaryPack.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "net/Log.h"
#include "net/support/RunTool.h"

using lumbrane::BinaryPack;
using nlohmann::json;
using Bytes = BinaryPack::Bytes;

namespace {

// Reads two digits per byte, so "cc80" gives cc and 80. An odd digit at the end is ignored, and
// text that is not hex makes std::stoi throw.
Bytes fromHex(std::string_view hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Takes a pointer and a length so that a test can show just the start or the end of a long
// encoding. The high half of each byte comes first: 0xd8 gives "d8".
std::string toHex(const uint8_t* data, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i)
    {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string toHex(const Bytes& bytes)
{
    return toHex(bytes.data(), bytes.size());
}

Bytes encoded(const json& value)
{
    Bytes out;
    BinaryPack::encode(value, out);
    return out;
}

json decoded(const Bytes& bytes)
{
    return BinaryPack::decode(bytes.data(), bytes.size());
}

// Returns the text of the decoder's error, or "(decoded)" when there was none, which matches no
// expected message. An exception that is not a runtime_error passes through and fails the test.
std::string decodeError(const Bytes& bytes)
{
    try
    {
        BinaryPack::decode(bytes.data(), bytes.size());
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "(decoded)";
}

// Byte i is seed + 7i modulo 256, so with seed 1 two bytes are 01 08. Neighbouring bytes differ,
// so a slice that is shifted or joined in the wrong place does not compare equal.
json binary(size_t n, uint8_t seed = 0)
{
    json::binary_t::container_type bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return json::binary(std::move(bytes));
}

json arrayOf(size_t n)
{
    json array = json::array();
    // Elements stay below 100 and so take one byte each; the encoded size is the header plus n.
    for (size_t i = 0; i < n; ++i)
        array.push_back(i % 100);
    return array;
}

json mapOf(size_t n)
{
    json object = json::object();
    char key[16];
    for (size_t i = 0; i < n; ++i)
    {
        // Five padded digits give keys of equal length whose sorted order is their numeric order.
        // Each entry then takes 8 bytes: one for the key's tag, six for the key and one for the
        // value.
        std::snprintf(key, sizeof key, "k%05zu", i);
        object[key] = i % 100;
    }
    return object;
}

// Wraps null in `levels` arrays of one element: nested(2) is [[null]], encoded as 91 91 c0.
json nested(int levels)
{
    json value = nullptr;
    for (int i = 0; i < levels; ++i)
        value = json::array({value});
    return value;
}

constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t uint64Max = std::numeric_limits<uint64_t>::max();

struct EncodeCase
{
    const char* name;
    json value;
    std::string prefix;  // the encoding starts with these bytes...
    size_t size = 0;     // ...and has this many in all (0: exactly the prefix)
};

std::vector<EncodeCase> encodeCases()
{
    // The cases sit on both sides of each point where the form changes. 127 is the single byte 7f,
    // 128 needs cc 80, and 256 needs cd 01 00. Integers above the uint32 range use the signed form
    // d3 as long as they fit int64, and cf from 2^63 on. Whole doubles up to 2^53 in size are
    // written as integers, while 2^53 + 2 stays a double. For lengths, 15 items fit in the tag
    // byte and 16 need a two-byte length, so array 16 takes 1 + 2 + 16 = 19 bytes.
    return {
        {"null", nullptr, "c0"},
        {"false", false, "c2"},
        {"true", true, "c3"},
        {"zero", 0u, "00"},
        {"signed five", int64_t{5}, "05"},
        {"fixint top", 127, "7f"},
        {"uint8 low", 128, "cc80"},
        {"uint8 example", 200, "ccc8"},
        {"uint8 top", 255, "ccff"},
        {"uint16 low", 256, "cd0100"},
        {"uint16 example", 300, "cd012c"},
        {"uint16 top", 65535, "cdffff"},
        {"uint32 low", 65536, "ce00010000"},
        {"uint32 example", 70000, "ce00011170"},
        {"uint32 top", 4294967295u, "ceffffffff"},
        {"int64 above uint32", int64_t{4294967296}, "d30000000100000000"},
        {"int64 top", int64Max, "d37fffffffffffffff"},
        {"unsigned int64 top", static_cast<uint64_t>(int64Max), "d37fffffffffffffff"},
        {"unsigned 2^63 as uint64", uint64_t{1} << 63, "cf8000000000000000"},
        {"unsigned top as uint64", uint64Max, "cfffffffffffffffff"},
        {"minus one", -1, "ff"},
        {"negative fixint bottom", -32, "e0"},
        {"int8 top", -33, "d0df"},
        {"int8 bottom", -128, "d080"},
        {"int16 top", -129, "d1ff7f"},
        {"int16 example", -200, "d1ff38"},
        {"int16 bottom", -32768, "d18000"},
        {"int32 top", -32769, "d2ffff7fff"},
        {"int32 bottom", int64_t{-2147483648LL}, "d280000000"},
        {"int64 below int32", int64_t{-2147483649LL}, "d3ffffffff7fffffff"},
        {"int64 bottom", int64Min, "d38000000000000000"},
        {"integral double", 3.0, "03"},
        {"negative zero", -0.0, "00"},
        {"integral double, uint8", 255.0, "ccff"},
        {"integral double, negative", -32.0, "e0"},
        {"double 2^53", 9007199254740992.0, "d30020000000000000"},
        {"double -2^53", -9007199254740992.0, "d3ffe0000000000000"},
        {"double beyond 2^53", 9007199254740994.0, "cb4340000000000001"},
        {"fraction", 1.5, "cb3ff8000000000000"},
        {"tenth", 0.1, "cb3fb999999999999a"},
        {"infinity", std::numeric_limits<double>::infinity(), "cb7ff0000000000000"},
        {"minus infinity", -std::numeric_limits<double>::infinity(), "cbfff0000000000000"},
        {"nan", std::numeric_limits<double>::quiet_NaN(), "cb7ff8000000000000"},
        {"empty string", "", "b0"},
        {"string", "abc", "b3616263"},
        {"string 15", std::string(15, 'x'), "bf78", 16},
        {"string 16", std::string(16, 'x'), "d8001078", 19},
        {"string 65535", std::string(65535, 'x'), "d8ffff78", 65538},
        {"string 65536", std::string(65536, 'x'), "d90001000078", 65541},
        {"empty raw", binary(0), "a0"},
        {"raw", binary(2, 1), "a20108"},
        {"raw 15", binary(15), "af00", 16},
        {"raw 16", binary(16), "da001000", 19},
        {"raw 65535", binary(65535), "daffff00", 65538},
        {"raw 65536", binary(65536), "db0001000000", 65541},
        {"empty array", json::array(), "90"},
        {"array", json::array({1, "a", nullptr}), "9301b161c0"},
        {"array 15", arrayOf(15), "9f00", 16},
        {"array 16", arrayOf(16), "dc001000", 19},
        {"array 65535", arrayOf(65535), "dcffff00", 65538},
        {"array 65536", arrayOf(65536), "dd0001000000", 65541},
        {"empty map", json::object(), "80"},
        {"map 15", mapOf(15), "8fb66b3030303030", 1 + 15 * 8},
        {"map 16", mapOf(16), "de0010b66b3030303030", 3 + 16 * 8},
        {"map 65535", mapOf(65535), "deffffb66b3030303030", 3 + 65535 * 8},
        {"map 65536", mapOf(65536), "df00010000b66b3030303030", 5 + 65536 * 8},
        {"nested", json{{"a", json::array({1, json{{"b", nullptr}}})}}, "81b161920181b162c0"},
    };
}

TEST(BinaryPackEncode, WritesEachTypeTagAndLengthBoundary)
{
    for (const auto& c : encodeCases())
    {
        SCOPED_TRACE(c.name);
        const Bytes bytes = encoded(c.value);
        // Without a size the prefix is the whole encoding: "cc80" is four digits, so two bytes.
        const size_t size = c.size ? c.size : c.prefix.size() / 2;
        // Must stop the test on a mismatch, because the next line reads as many bytes as the
        // prefix has.
        ASSERT_EQ(bytes.size(), size);
        EXPECT_EQ(toHex(bytes.data(), c.prefix.size() / 2), c.prefix);
    }
}

TEST(BinaryPackEncode, WritesKeysInSortedOrder)
{
    json object = json::object();
    // Inserted in reverse, to show that the order of the output does not depend on the order of
    // insertion.
    object["b"] = 2;
    object["a"] = 1;
    EXPECT_EQ(toHex(encoded(object)), "82b16101b16202");
}

TEST(BinaryPackEncode, RefusesDiscardedValuesAnywhere)
{
    const json discarded(json::value_t::discarded);
    // A discarded value is refused at the top, inside an array and inside an object, so the check
    // has to hold at each step of the recursion.
    for (const json& value : {discarded, json::array({1, discarded}), json{{"a", discarded}}})
    {
        Bytes out;
        try
        {
            BinaryPack::encode(value, out);
            ADD_FAILURE() << "encoded a discarded value";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "binarypack: unsupported json type");
        }
    }
}

TEST(BinaryPackEncode, AppendsToWhatTheVectorHolds)
{
    // One byte is already there; encode() adds after it and does not clear the vector.
    Bytes out{0xaa};
    BinaryPack::encode(true, out);
    EXPECT_EQ(toHex(out), "aac3");
}

struct DecodeCase
{
    const char* hex;
    json value;
    // Compared separately because nlohmann's equality ignores the kind of number: 5 signed equals
    // 5 unsigned.
    json::value_t kind;
};

TEST(BinaryPackDecode, ReadsEachFormAsItsKind)
{
    using K = json::value_t;
    // Several rows pin down less obvious rules. c1 reads as null like c0, and the byte after a
    // complete value, as in c3c0, is ignored. The signed tags give a signed number even for
    // positive values: d07f is 127. String bytes are kept without a UTF-8 check. Map keys that are
    // not strings become their JSON text, so 5 turns into "5" and the array 92 01 02 into "[1,2]".
    // When a key comes twice, the later value stays.
    const DecodeCase cases[] = {
        {"05", 5u, K::number_unsigned},
        {"ff", -1, K::number_integer},
        {"e0", -32, K::number_integer},
        {"c0", nullptr, K::null},
        {"c1", nullptr, K::null},
        {"c2", false, K::boolean},
        {"c3c0", true, K::boolean},
        {"ca3fc00000", 1.5, K::number_float},
        {"cac0490fdb", static_cast<double>(-3.14159274101257324f), K::number_float},
        {"cb3ff8000000000000", 1.5, K::number_float},
        {"cc80", 128u, K::number_unsigned},
        {"cdffff", 65535u, K::number_unsigned},
        {"ceffffffff", 4294967295u, K::number_unsigned},
        {"cfffffffffffffffff", uint64Max, K::number_unsigned},
        {"d0ff", -1, K::number_integer},
        {"d07f", 127, K::number_integer},
        {"d18000", -32768, K::number_integer},
        {"d280000000", int64_t{-2147483648LL}, K::number_integer},
        {"d38000000000000000", int64Min, K::number_integer},
        {"d3000000000000002a", 42, K::number_integer},
        {"b3616263", "abc", K::string},
        {"d80003616263", "abc", K::string},
        {"d900000003616263", "abc", K::string},
        {"b2ffc0", std::string("\xff\xc0"), K::string},
        {"a20107", json::binary({1, 7}), K::binary},
        {"da00020107", json::binary({1, 7}), K::binary},
        {"db000000020107", json::binary({1, 7}), K::binary},
        {"9201c0", json::array({1, nullptr}), K::array},
        {"dc00020102", json::array({1, 2}), K::array},
        {"dd0000000101", json::array({1}), K::array},
        {"81b16101", json{{"a", 1}}, K::object},
        {"de0001b16101", json{{"a", 1}}, K::object},
        {"df00000001b16101", json{{"a", 1}}, K::object},
        {"8105a107", json{{"5", json::binary({7})}}, K::object},
        {"82c301c002", json{{"true", 1}, {"null", 2}}, K::object},
        {"81920102c3", json{{"[1,2]", true}}, K::object},
        {"82b16101b16102", json{{"a", 2}}, K::object},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.hex);
        const json value = decoded(fromHex(c.hex));
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(value.type(), c.kind);
    }
}

TEST(BinaryPackDecode, AcceptsNestingUpToTheLimit)
{
    // Each 0x91 opens an array of one element, so this is nested exactly as deep as is allowed,
    // with a nil in the middle.
    Bytes bytes(BinaryPack::maxDepth, 0x91);
    bytes.push_back(0xc0);
    EXPECT_EQ(decoded(bytes), nested(BinaryPack::maxDepth));
}

TEST(BinaryPackDecode, MalformedInputEndsInTheDocumentedError)
{
    // Errors are compared by their full text, so changing the wording in the decoder breaks these
    // cases.
    const std::string truncated = "binarypack: truncated input";
    const std::string unknown = "binarypack: unknown type byte";
    const std::string tooDeep = "binarypack: nesting too deep";
    struct Case
    {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    Bytes deepArrays(BinaryPack::maxDepth + 1, 0x91);
    deepArrays.push_back(0xc0);
    // Each byte opens a map whose first key is again a map. The depth limit has to apply to keys
    // as well as to values, or this would recurse 200000 levels.
    Bytes deepMapKeys;
    for (int i = 0; i < 200000; ++i)
        deepMapKeys.push_back(0x81);
    // Map keys that are maps: their JSON text would double with each level.
    Bytes keysOfKeys(40, 0x81);
    // The innermost key is a quotation mark, b1 22. As JSON text it needs a backslash, and each
    // level further out escapes the quotes and backslashes again. The nils that follow are the
    // values for the outer maps.
    keysOfKeys.insert(keysOfKeys.end(), {0xb1, 0x22, 0xc0});
    for (int i = 0; i < 40; ++i)
        keysOfKeys.push_back(0xc0);
    // A map with one entry whose key is an array of 256 ones. Its text "[1,1,...]" would have 256
    // digits, 255 commas and 2 brackets, 513 characters in all.
    Bytes arrayKey = fromHex("81dc0100");
    arrayKey.insert(arrayKey.end(), 256, 0x01);
    arrayKey.push_back(0xc0);
    // Each round adds a map with key "a" and, as its value, an array of one, so two levels of
    // nesting for six bytes. Maps and arrays have to share one depth count.
    Bytes deepMixed;
    for (int i = 0; i < 100000; ++i)
        deepMixed.insert(deepMixed.end(), {0x81, 0xb1, 0x61, 0xdc, 0x00, 0x01});
    // The cases with a huge claim announce up to 4294967295 elements or bytes with next to nothing
    // behind them; the decoder has to report the missing input. Tags such as c4 and d4 are unknown
    // here, also when they stand inside an array.
    const Case cases[] = {
        {"empty", {}, truncated},
        {"string longer than input", fromHex("d900000005616263"), truncated},
        {"raw longer than input", fromHex("db0000000501"), truncated},
        {"fixstr longer than input", fromHex("b561"), truncated},
        {"uint16 cut", fromHex("cd01"), truncated},
        {"uint64 cut", fromHex("cf00000000000000"), truncated},
        {"double cut", fromHex("cb3ff80000000000"), truncated},
        {"float cut", fromHex("ca3fc000"), truncated},
        {"length cut", fromHex("d900"), truncated},
        {"array short of elements", fromHex("9201"), truncated},
        {"map without a value", fromHex("81b161"), truncated},
        {"huge array claim", fromHex("ddffffffff"), truncated},
        {"huge map claim", fromHex("dfffffffffc0"), truncated},
        {"huge raw claim", fromHex("dbffffffff00"), truncated},
        {"c4", fromHex("c4"), unknown},
        {"c9", fromHex("c9"), unknown},
        {"d4", fromHex("d4"), unknown},
        {"d7", fromHex("d7"), unknown},
        {"unknown inside array", fromHex("9201c5"), unknown},
        {"arrays one beyond the limit", deepArrays, tooDeep},
        {"deep map keys", deepMapKeys, tooDeep},
        {"deep maps and arrays", deepMixed, tooDeep},
        {"map keys of map keys", keysOfKeys, "binarypack: map key too long"},
        {"long array as a key", arrayKey, "binarypack: map key too long"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeError(c.bytes), c.error);
    }
}

TEST(BinaryPackDecode, EveryCutOfAValidMessageIsTruncated)
{
    const json message = {{"type", "peer-list"},
                          {"peers", json::array({json{{"id", "lmveltor-x"}, {"listen", true}}})},
                          {"n", json::array({1, -200, 70000, 1.5, nullptr, false})},
                          {"blob", binary(20)}};
    const Bytes bytes = encoded(message);
    // Runs from no bytes at all to one byte short. The outermost map is not complete until its
    // last entry is, so no shorter piece can pass for a whole message.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
    {
        SCOPED_TRACE(cut);
        EXPECT_EQ(decodeError(Bytes(bytes.begin(), bytes.begin() + cut)),
                  "binarypack: truncated input");
    }
}

TEST(BinaryPackRoundTrip, ValuesComeBackEqual)
{
    // The string with fe, 00 and ff is not UTF-8 and holds a zero byte, so it is built with an
    // explicit length. The doubles include the smallest subnormal and whole numbers just past
    // 2^53, which are kept as doubles.
    const json values[] = {
        nullptr,
        true,
        "caf\xc3\xa9 \xe2\x82\xac",
        std::string("\xfe\x00\xff", 3),
        binary(300),
        json::binary({}),
        json::array({json::array(), json::object(), 1.25, -7}),
        {{"type", "file-meta"}, {"size", 123456789012LL}, {"name", "a.wav"}, {"id", 4000000000u}},
        nested(BinaryPack::maxDepth),
        mapOf(70000),
        -1e-300,
        1e300,
        5e-324,
        9007199254740994.0,
        -9007199254740994.0,
        std::numeric_limits<double>::infinity(),
    };
    for (const auto& value : values)
    {
        // dump() would throw on the string that is not UTF-8, so bad bytes are replaced in the
        // label, and long values are cut to 80 characters.
        SCOPED_TRACE(value.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 80));
        EXPECT_EQ(decoded(encoded(value)), value);
    }
    // NaN is not equal to itself and so cannot stand in the list above.
    EXPECT_TRUE(std::isnan(decoded(encoded(std::nan(""))).get<double>()));
}

TEST(BinaryPackRoundTrip, IntegersOfEveryLengthKeepTheirValue)
{
    // A fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937_64 rng(20240601);
    std::vector<int64_t> samples = {int64Min, int64Max, 0};
    for (int bits = 1; bits < 64; ++bits)
    {
        const int64_t edge = int64_t{1} << bits;
        samples.insert(samples.end(), {edge - 1, edge, edge + 1, -edge - 1, -edge, -edge + 1});
        for (int i = 0; i < 50; ++i)
        {
            // Shifting leaves `bits` random low bits: with 8 the value lies between 0 and 255.
            const auto v = static_cast<int64_t>(rng() >> (64 - bits));
            samples.insert(samples.end(), {v, -v});
        }
    }
    for (const int64_t v : samples)
    {
        const json back = decoded(encoded(v));
        ASSERT_TRUE(back.is_number_integer()) << v;
        // The kind that comes back depends on the form that was written, so each is compared in
        // its own type. 200 travels as cc and returns unsigned; 2^32 travels as d3 and returns
        // signed.
        if (back.is_number_unsigned())
            ASSERT_EQ(back.get<uint64_t>(), static_cast<uint64_t>(v));
        else
            ASSERT_EQ(back.get<int64_t>(), v);
    }
    for (int i = 0; i < 2000; ++i)
    {
        // Setting the top bit makes the value at least 2^63, beyond int64, so these go through the
        // unsigned 64-bit form.
        const uint64_t v = rng() | (uint64_t{1} << 63);
        ASSERT_EQ(decoded(encoded(v)).get<uint64_t>(), v);
    }
}

TEST(BinaryPackRoundTrip, DoublesComeBackExactOrAsTheirInteger)
{
    std::mt19937_64 rng(7);
    std::vector<double> samples = {0.5, -0.5, 1e-310, 4503599627370495.5, 9007199254740992.0,
                                   -9007199254740992.0, 9007199254740996.0, 1e19, -1e19};
    // Random bit patterns cover doubles of every size, among them fractions, huge values and NaN,
    // which the loop below skips.
    for (int i = 0; i < 5000; ++i)
        samples.push_back(std::bit_cast<double>(rng()));
    // Whole numbers of every magnitude up to 2^60, either side of 2^53.
    for (int i = 0; i < 500; ++i)
    {
        // The shift happens before the OR: 52 random bits fill the mantissa, and the constant sets
        // an exponent that puts the number between 1 and 2.
        const double mantissa = std::bit_cast<double>(rng() >> 12 | 0x3ff0000000000000);
        // Scaling by 2^0 up to 2^59 and cutting off the fraction gives whole numbers below 2^60.
        samples.push_back(std::trunc(std::ldexp(mantissa, i % 60)));
    }
    for (const double x : samples)
    {
        if (std::isnan(x))
            continue;
        const json back = decoded(encoded(x));
        // This is the encoder's rule: whole numbers up to 2^53 in size come back as integers, and
        // everything else as a double. In both cases the value itself must be exact.
        const bool integral = std::trunc(x) == x && std::fabs(x) <= 9007199254740992.0;
        ASSERT_EQ(back.is_number_float(), !integral) << x;
        ASSERT_EQ(back.get<double>(), x) << x;
    }
}

// Builds a chunk frame by hand. The fields are plain JSON values and not integers, so that tests
// can put in wrong types and values out of range.
json frame(json id, json n, json total, json data)
{
    return {{"__peerData", std::move(id)},
            {"n", std::move(n)},
            {"total", std::move(total)},
            {"data", std::move(data)}};
}

// Copies the bytes from `begin` up to but not including `end`.
json slice(const Bytes& bytes, size_t begin, size_t end)
{
    return json::binary(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                              bytes.begin() + static_cast<std::ptrdiff_t>(end)));
}

TEST(BinaryPackChunks, FrameHasTheExactLayout)
{
    uint32_t counter = 1;
    // A raw of this length has a header of 3 bytes, so the message is exactly 40000 bytes when
    // encoded.
    const json message = binary(40000 - 3);
    ASSERT_EQ(encoded(message).size(), 40000u);
    const auto frames = BinaryPack::encodeChunked(message, counter);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(counter, 2u);

    // Read in order: 84 is a map of four, ba introduces the ten letters of "__peerData", 01 is the
    // id, b4 introduces "data", and da 3fac announces 16300 raw bytes. That makes 21 bytes of
    // head.
    const std::string head = "84ba5f5f7065657244617461" "01" "b464617461" "da3fac";
    // "n" with 0 and "total" with 3, 10 bytes. With the head and the slice this gives 21 + 16300 +
    // 10 = 16331.
    const std::string tail = "b16e" "00" "b5746f74616c" "03";
    ASSERT_EQ(frames[0].size(), 16331u);
    EXPECT_EQ(toHex(frames[0].data(), head.size() / 2), head);
    EXPECT_EQ(toHex(frames[0].data() + frames[0].size() - tail.size() / 2, tail.size() / 2), tail);

    // Each frame is exactly the encoding of its frame object.
    const Bytes whole = encoded(message);
    // 16300 + 16300 + 7400 is the 40000 bytes of the whole message; the slices are cut from the
    // encoding without regard to where values begin.
    const size_t sizes[] = {16300, 16300, 7400};
    for (size_t i = 0; i < frames.size(); ++i)
    {
        const size_t begin = i * 16300;
        EXPECT_EQ(frames[i], encoded(frame(1u, i, 3u, slice(whole, begin, begin + sizes[i])))) << i;
    }
}

TEST(BinaryPackChunks, SplitsOnlyAboveTheChunkSize)
{
    struct Case
    {
        size_t encodedSize;
        std::vector<size_t> slices;  // empty: sent whole
    };
    const Case cases[] = {
        {15, {}},
        {16300, {}},
        {16301, {16300, 1}},
        {32600, {16300, 16300}},
        {32601, {16300, 16300, 1}},
        {40000, {16300, 16300, 7400}},
        {65549, {16300, 16300, 16300, 16300, 349}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.encodedSize);
        // A raw of n bytes takes n + 1, n + 3 or n + 5 bytes.
        const size_t header = c.encodedSize <= 16 ? 1 : c.encodedSize <= 65538 ? 3 : 5;
        // The header is taken off so that the encoding hits the wanted size: for 16301 the raw has
        // 16298 bytes, and for 65549 it has 65544. The largest case therefore fills four chunks,
        // 65200 bytes, and leaves 349.
        const json message = binary(c.encodedSize - header);
        ASSERT_EQ(encoded(message).size(), c.encodedSize);

        uint32_t counter = 77;
        const auto frames = BinaryPack::encodeChunked(message, counter);
        if (c.slices.empty())
        {
            // A message that is sent whole takes no id, so the counter stays as it was.
            EXPECT_EQ(counter, 77u);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], encoded(message));
            continue;
        }
        // One id for the whole message, however many frames it takes.
        EXPECT_EQ(counter, 78u);
        ASSERT_EQ(frames.size(), c.slices.size());
        for (size_t i = 0; i < frames.size(); ++i)
        {
            const json f = decoded(frames[i]);
            EXPECT_EQ(f["__peerData"], 77u);
            EXPECT_EQ(f["n"], i);
            EXPECT_EQ(f["total"], c.slices.size());
            EXPECT_EQ(f["data"].get_binary().size(), c.slices[i]);
        }
    }
}

TEST(BinaryPackChunks, CounterWrapsAndFramesStayBounded)
{
    // The largest id is still used; the unsigned counter then wraps to 0, which is a valid id like
    // the others.
    uint32_t counter = std::numeric_limits<uint32_t>::max();
    const json message = binary(50000);
    const auto first = BinaryPack::encodeChunked(message, counter);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(decoded(first[0])["__peerData"], 4294967295u);
    for (const auto& f : first)
        EXPECT_LE(f.size(), 16343u);
    const auto second = BinaryPack::encodeChunked(message, counter);
    EXPECT_EQ(decoded(second[0])["__peerData"], 0u);
    EXPECT_EQ(counter, 1u);
}

TEST(BinaryPackChunks, EncodeErrorLeavesTheCounter)
{
    uint32_t counter = 5;
    // The first element alone is larger than a chunk and the second cannot be encoded, so the
    // error comes up late. The id must not be used up by a message that was not sent.
    json message = json::array({binary(20000), json(json::value_t::discarded)});
    EXPECT_THROW(BinaryPack::encodeChunked(message, counter), std::runtime_error);
    EXPECT_EQ(counter, 5u);
}

// Frames of one chunked message, decoded as the receiving link sees them.
std::vector<json> framesOf(const json& message, uint32_t id)
{
    std::vector<json> out;
    // `id` is a copy that encodeChunked() counts up, so the caller's value is untouched.
    for (const auto& bytes : BinaryPack::encodeChunked(message, id))
        out.push_back(decoded(bytes));
    return out;
}

TEST(BinaryPackAssembler, ReassemblesInAnyOrder)
{
    const json message = {{"type", "file-meta"}, {"pad", std::string(40000, 'p')}};
    const auto frames = framesOf(message, 3);
    ASSERT_EQ(frames.size(), 3u);
    // The last two orders repeat a frame. The repeat must not count towards the total, or the
    // message would be taken as complete with an index missing.
    const std::vector<std::vector<size_t>> orders = {
        {0, 1, 2}, {2, 0, 1}, {1, 1, 0, 2}, {2, 2, 1, 0}};
    for (const auto& order : orders)
    {
        BinaryPack::ChunkAssembler assembler;
        for (size_t i = 0; i < order.size(); ++i)
        {
            auto result = assembler.feed(frames[order[i]]);
            SCOPED_TRACE(i);
            // A result may come with the last frame of the order and not earlier.
            if (i + 1 < order.size())
            {
                EXPECT_FALSE(result);
            }
            else
            {
                ASSERT_TRUE(result);
                EXPECT_EQ(*result, message);
            }
        }
        // Finishing a message must also release its entry and its bytes.
        EXPECT_EQ(assembler.pendingMessages(), 0u);
        EXPECT_EQ(assembler.pendingBytes(), 0u);
    }
}

TEST(BinaryPackAssembler, InterleavedMessagesAndReuseOfAnId)
{
    const json a = binary(20000, 1);
    const json b = binary(40000, 2);
    // Two frames for the first message and three for the second, under different ids, so each has
    // to be collected on its own.
    const auto framesA = framesOf(a, 10);
    const auto framesB = framesOf(b, 11);
    BinaryPack::ChunkAssembler assembler;
    EXPECT_FALSE(assembler.feed(framesB[1]));
    EXPECT_FALSE(assembler.feed(framesA[0]));
    EXPECT_FALSE(assembler.feed(framesB[0]));
    EXPECT_EQ(assembler.pendingMessages(), 2u);
    EXPECT_EQ(assembler.feed(framesA[1]), a);
    EXPECT_EQ(assembler.feed(framesB[2]), b);

    // After completion the same id starts afresh.
    EXPECT_FALSE(assembler.feed(framesA[1]));
    EXPECT_EQ(assembler.pendingMessages(), 1u);
    EXPECT_EQ(assembler.feed(framesA[0]), a);
}

TEST(BinaryPackAssembler, MissingFrameHoldsTheMessage)
{
    const auto frames = framesOf(binary(40000 - 3), 4);
    BinaryPack::ChunkAssembler assembler;
    EXPECT_FALSE(assembler.feed(frames[0]));
    EXPECT_FALSE(assembler.feed(frames[2]));
    EXPECT_FALSE(assembler.feed(frames[2]));
    EXPECT_EQ(assembler.pendingMessages(), 1u);
    // The repeated last frame is counted once: 16300 + 7400 = 23700 bytes.
    EXPECT_EQ(assembler.pendingBytes(), 16300u + 7400u);
}

TEST(BinaryPackAssembler, PassesOtherValuesThrough)
{
    // The last two rows have a "__peerData" field that is not a number, so they are ordinary
    // messages and come back unchanged. A number there marks a chunk frame, and faults in such a
    // frame are handled differently, as the next test shows.
    const json values[] = {
        nullptr,
        42,
        "text",
        binary(10),
        json::array({1, 2}),
        {{"type", "nickname"}},
        {{"__peerData", {{"type", "close"}}}},
        {{"__peerData", "7"}, {"n", 0}, {"total", 1}, {"data", binary(1)}},
    };
    BinaryPack::ChunkAssembler assembler;
    for (const auto& value : values)
        EXPECT_EQ(assembler.feed(value), value);
}

TEST(BinaryPackAssembler, DiscardsMalformedFramesWithoutAPendingEntry)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        json value;
    };
    // Each frame has a numeric id, or something close to one, and one field that cannot be used.
    // Besides wrong types this covers NaN, infinity, fractions and negative numbers, and values
    // one past 32 bits such as 4294967296.
    const Case cases[] = {
        {"n equals total", frame(1, 2, 2, binary(3))},
        {"n beyond total", frame(1, 9, 2, binary(3))},
        {"total zero", frame(1, 0, 0, binary(3))},
        {"total missing", {{"__peerData", 1}, {"n", 0}, {"data", binary(3)}}},
        {"total not a number", frame(1, 0, "2", binary(3))},
        {"data missing", {{"__peerData", 1}, {"n", 0}, {"total", 2}}},
        {"data a string", frame(1, 0, 2, "abc")},
        {"data an array", frame(1, 0, 2, json::array({1, 2}))},
        {"id negative", frame(-1, 0, 2, binary(3))},
        {"id fractional", frame(1.5, 0, 2, binary(3))},
        {"id beyond 32 bits", frame(uint64_t{1} << 32, 0, 2, binary(3))},
        {"id nan", frame(nan, 0, 2, binary(3))},
        {"id infinite", frame(std::numeric_limits<double>::infinity(), 0, 2, binary(3))},
        {"n negative", frame(1, -1, 2, binary(3))},
        {"n fractional", frame(1, 0.5, 2, binary(3))},
        {"n nan", frame(1, nan, 2, binary(3))},
        {"total negative", frame(1, 0, -3, binary(3))},
        {"total beyond 32 bits", frame(1, 0, 4294967296.0, binary(3))},
        {"total huge unsigned", frame(1, 0, uint64Max, binary(3))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BinaryPack::ChunkAssembler assembler;
        // An empty result also means "not complete yet", so the pending count is what tells a
        // discarded frame from a stored one. A fresh assembler per case keeps the counts apart.
        EXPECT_FALSE(assembler.feed(c.value));
        EXPECT_EQ(assembler.pendingMessages(), 0u);
    }
}

TEST(BinaryPackAssembler, AcceptsWholeNumbersInAnyNumericForm)
{
    // Encoded as b5 and five letters, 6 bytes in all, so the two slices are the bytes 3 to 5 and 0
    // to 2.
    const Bytes whole = encoded("hello");
    BinaryPack::ChunkAssembler assembler;
    EXPECT_FALSE(assembler.feed(frame(2.0, int64_t{1}, 2.0, slice(whole, 3, whole.size()))));
    // The id 2 unsigned and 2.0 are the same message, and -0.0 counts as index 0, so this frame
    // completes it.
    EXPECT_EQ(assembler.feed(frame(2u, -0.0, uint64_t{2}, slice(whole, 0, 3))), "hello");
    // A missing index counts as 0.
    const json noIndex = {{"__peerData", 3}, {"total", 1}, {"data", slice(whole, 0, whole.size())}};
    EXPECT_EQ(assembler.feed(noIndex), "hello");
}

TEST(BinaryPackAssembler, CompletesOnlyWithExactlyTheIndicesBelowTotal)
{
    const Bytes whole = encoded(json::array({1, 2, 3}));  // 4 bytes
    auto piece = [&](size_t i) { return json::binary(Bytes{whole[i]}); };
    BinaryPack::ChunkAssembler assembler;
    // Four frames held under a total of 6, then frames claiming a total of 4: four indices are
    // held, but index 5 is not below 4 and index 3 is missing.
    EXPECT_FALSE(assembler.feed(frame(9, 5, 6, piece(3))));
    EXPECT_FALSE(assembler.feed(frame(9, 1, 6, piece(1))));
    EXPECT_FALSE(assembler.feed(frame(9, 2, 6, piece(2))));
    EXPECT_FALSE(assembler.feed(frame(9, 0, 4, piece(0))));
    EXPECT_EQ(assembler.pendingMessages(), 1u);
}

TEST(BinaryPackAssembler, UndecodableMessageIsDroppedSilently)
{
    BinaryPack::ChunkAssembler assembler;
    // Joined, the bytes are 92 01 c4: an array of two whose second element has an unknown tag.
    // Both frames are well formed, so the error appears when the joined bytes are decoded; the
    // message is then dropped and nothing is thrown to the caller.
    EXPECT_FALSE(assembler.feed(frame(5, 0, 2, json::binary({0x92, 0x01}))));
    EXPECT_FALSE(assembler.feed(frame(5, 1, 2, json::binary({0xc4}))));
    EXPECT_EQ(assembler.pendingMessages(), 0u);
    EXPECT_EQ(assembler.pendingBytes(), 0u);
}

TEST(BinaryPackAssembler, BoundsPendingMessagesDroppingTheStalest)
{
    using A = BinaryPack::ChunkAssembler;
    const Bytes whole = encoded("x");  // b1 78
    const json head = json::binary(Bytes{whole[0]});
    const json tail = json::binary(Bytes{whole[1]});
    A assembler;
    // The loop includes the limit itself, so it starts one message more than may be held and the
    // last one pushes out the stalest.
    for (uint32_t id = 0; id <= A::maxPendingMessages; ++id)
    {
        EXPECT_FALSE(assembler.feed(frame(id, 0, 2, head)));
        if (id == 1)
            EXPECT_FALSE(assembler.feed(frame(0u, 0, 2, head)));  // fed again: 1 is now the stalest
    }
    EXPECT_EQ(assembler.pendingMessages(), A::maxPendingMessages);
    // Message 0 was the oldest to begin but was fed again, so it survived and can be completed.
    EXPECT_EQ(assembler.feed(frame(0u, 1, 2, tail)), "x");
    EXPECT_FALSE(assembler.feed(frame(1u, 1, 2, tail)));  // message 1 was dropped
    EXPECT_NE(lumbrane::Log::instance().dump().find("dropped incomplete message 1"),
              std::string::npos);
}

TEST(BinaryPackAssembler, BoundsPendingBytes)
{
    using A = BinaryPack::ChunkAssembler;
    const size_t big = 1024 * 1024;
    // The number of 1 MiB pieces that fit. The test relies on the byte limit being reached before
    // the limit on the number of messages.
    const size_t fit = A::maxPendingBytes / big;
    A assembler;
    // Three messages more than fit: each of these makes the assembler drop an older one, so the
    // total stays within the limit after every frame.
    for (uint32_t id = 0; id < fit + 3; ++id)
    {
        EXPECT_FALSE(assembler.feed(frame(id, 0, 2, binary(big))));
        EXPECT_LE(assembler.pendingBytes(), A::maxPendingBytes);
    }
    EXPECT_EQ(assembler.pendingMessages(), fit);

    // A frame too large to hold on its own is refused without disturbing the rest.
    EXPECT_FALSE(assembler.feed(frame(999u, 0, 2, binary(A::maxPendingBytes + 1))));
    EXPECT_EQ(assembler.pendingMessages(), fit);
    // A repeated index replaces its bytes rather than adding to them.
    const size_t before = assembler.pendingBytes();
    // This id was the last one fed above, so it is still held. Its index 0 shrinks from 1 MiB to
    // 10 bytes, and the total falls by the difference.
    EXPECT_FALSE(assembler.feed(frame(static_cast<uint32_t>(fit + 2), 0, 2, binary(10))));
    EXPECT_EQ(assembler.pendingBytes(), before - big + 10);
}

// The reference library's view of a value (see tools/binarypack-check.js): numbers as text,
// bytes as hex, objects under "map".
json tagged(const json& v)
{
    // Numbers go as text because plain JSON has no NaN or infinity, and because JavaScript would
    // round large integers while parsing them.
    switch (v.type())
    {
        case json::value_t::number_integer: return {{"num", std::to_string(v.get<int64_t>())}};
        case json::value_t::number_unsigned: return {{"num", std::to_string(v.get<uint64_t>())}};
        case json::value_t::number_float:
        {
            const double x = v.get<double>();
            if (std::isnan(x))
                return {{"num", "NaN"}};
            if (std::isinf(x))
                return {{"num", x > 0 ? "Infinity" : "-Infinity"}};
            char text[32];
            // Seventeen significant digits are enough to give back exactly the same double.
            std::snprintf(text, sizeof text, "%.17g", x);
            return {{"num", text}};
        }
        case json::value_t::binary: return {{"bin", toHex(v.get_binary())}};
        case json::value_t::array:
        {
            json out = json::array();
            for (const auto& element : v)
                out.push_back(tagged(element));
            return out;
        }
        case json::value_t::object:
        {
            json map = json::object();
            for (const auto& [key, element] : v.items())
                map[key] = tagged(element);
            return {{"map", std::move(map)}};
        }
        // Null, booleans and strings mean the same on both sides and go untagged.
        default: return v;
    }
}

// Equal as JavaScript sees them: numbers compare as the nearest doubles.
bool sameInJs(const json& ours, const json& theirs)
{
    // `ours` is a plain value and `theirs` one in the tagged form. The kind of `ours` decides
    // which tag is expected, and a missing or different tag counts as unequal.
    switch (ours.type())
    {
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
        {
            if (!theirs.is_object() || !theirs.contains("num") || !theirs["num"].is_string())
                return false;
            const auto& text = theirs["num"].get_ref<const std::string&>();
            // strtod also understands "NaN", "Infinity" and "-Infinity".
            const double t = std::strtod(text.c_str(), nullptr);
            // Rounded to a double as JavaScript would do it: 2^53 + 1 becomes 2^53. NaN is taken
            // as equal to NaN in the next line.
            const double o = ours.get<double>();
            return (std::isnan(t) && std::isnan(o)) || t == o;
        }
        case json::value_t::binary:
            return theirs.is_object() && theirs.contains("bin") &&
                   theirs["bin"] == toHex(ours.get_binary());
        case json::value_t::array:
        {
            if (!theirs.is_array() || theirs.size() != ours.size())
                return false;
            for (size_t i = 0; i < ours.size(); ++i)
                if (!sameInJs(ours[i], theirs[i]))
                    return false;
            return true;
        }
        case json::value_t::object:
        {
            // With equal sizes, finding each of our keys on the other side is enough to show that
            // the sets of keys are the same.
            if (!theirs.is_object() || !theirs.contains("map") || !theirs["map"].is_object() ||
                theirs["map"].size() != ours.size())
                return false;
            for (const auto& [key, element] : ours.items())
                if (!theirs["map"].contains(key) || !sameInJs(element, theirs["map"][key]))
                    return false;
            return true;
        }
        default: return ours == theirs;
    }
}

// How the reference library reads our bytes, and how what it writes reads back with us.
enum class TheirRead
{
    same,
    wrong
};
enum class TheirWrite
{
    sameBytes,
    sameValue,
    wrong
};

// A case with just a name and a value claims full agreement in both directions; the other cases
// state the expected difference and its reason, which is printed when the check fails.
struct ReferenceCase
{
    const char* name;
    json value;
    TheirRead read = TheirRead::same;
    TheirWrite write = TheirWrite::sameBytes;
    const char* why = "";
};

std::vector<ReferenceCase> referenceCases()
{
    using R = TheirRead;
    using W = TheirWrite;
    const double inf = std::numeric_limits<double>::infinity();
    // Known differences are part of the expectation, so the test also fails when the library
    // starts to agree. Several come from 64-bit numbers passing through doubles, which lie 2048
    // apart just below 2^64. For -5000000000 they round 2^64 - 5000000000 first; 5000000000 / 2048
    // is 2441406.25, so the result is 2441406 × 2048 = 4999999488 below zero. Values that are
    // multiples of 2048, such as -2^53, come through exactly.
    std::vector<ReferenceCase> cases = {
        {"null", nullptr},
        {"false", false},
        {"true", true},
        {"fixint 0", 0u},
        {"fixint 127", 127},
        {"uint8 128", 128},
        {"uint8 255", 255},
        {"uint16 256", 256},
        {"uint16 65535", 65535},
        {"uint32 65536", 65536},
        {"uint32 top", 4294967295u},
        {"int64 2^32", int64_t{4294967296}},
        {"int64 2^53", int64_t{9007199254740992}},
        {"int64 2^53 + 1", int64_t{9007199254740993}, R::same, W::sameValue,
         "JavaScript holds the nearest double, 2^53"},
        {"int64 top", int64Max, R::wrong, W::wrong,
         "they read 2^63 - 1 as -2^63, and write 2^63 in the signed form"},
        {"fixint -1", -1},
        {"fixint -32", -32},
        {"int8 -33", -33},
        {"int8 -128", -128},
        {"int16 -129", -129},
        {"int16 -32768", -32768},
        {"int32 -32769", -32769},
        {"int32 bottom", int64_t{-2147483648LL}},
        {"int64 -2147483649", int64_t{-2147483649LL}, R::wrong, W::sameBytes,
         "their int64 reading subtracts 2^64 from a rounded double: -2147483648"},
        {"int64 -5e9", int64_t{-5000000000LL}, R::wrong, W::sameBytes,
         "their int64 reading gives -4999999488"},
        {"int64 -2^53", int64_t{-9007199254740992LL}},
        {"int64 bottom", int64Min},
        {"uint64 2^63", uint64_t{1} << 63, R::same, W::wrong, "they write 2^63 in the signed form"},
        {"uint64 2^64 - 2048", uint64Max - 2047},
        {"uint64 top", uint64Max, R::same, W::wrong,
         "JavaScript holds 2^64, which they write as 0 instead of refusing it"},
        {"double 3.0", 3.0},
        {"double -0.0", -0.0},
        {"double 1.5", 1.5},
        {"double -2.75", -2.75},
        {"double 0.1", 0.1},
        {"double pi", 3.141592653589793},
        {"double 1e300", 1e300, R::same, W::wrong, "they refuse integral doubles beyond 2^64"},
        {"double -1e-300", -1e-300},
        {"double 2^53 + 2", 9007199254740994.0, R::same, W::sameValue,
         "they write integral doubles as integers"},
        {"double 1e20", 1e20, R::same, W::wrong, "they refuse integral doubles beyond 2^64"},
        {"subnormal", 5e-324, R::wrong, W::wrong, "they read and write subnormal doubles wrongly"},
        {"infinity", inf, R::same, W::wrong, "they refuse to write infinities"},
        {"minus infinity", -inf, R::same, W::wrong, "they refuse to write infinities"},
        {"nan", std::numeric_limits<double>::quiet_NaN(), R::wrong, W::wrong,
         "they read NaN as Infinity and write it as garbage"},
        {"string 0", ""},
        {"string 15", std::string(15, 's')},
        {"string 16", std::string(16, 's')},
        {"string 65535", std::string(65535, 's')},
        {"string 65536", std::string(65536, 's')},
        {"string multi-byte", "\xe2\x82\xac\xc3\xa9\xf0\x9f\x98\x80 a"},
        {"raw 0", binary(0)},
        {"raw 15", binary(15)},
        {"raw 16", binary(16)},
        {"raw 65535", binary(65535)},
        {"raw 65536", binary(65536)},
        {"array 0", json::array()},
        {"array 15", arrayOf(15)},
        {"array 16", arrayOf(16)},
        {"array 65535", arrayOf(65535)},
        {"array 65536", arrayOf(65536)},
        {"map 0", json::object()},
        {"map 15", mapOf(15)},
        {"map 16", mapOf(16)},
        {"map 65535", mapOf(65535)},
        {"map 65536", mapOf(65536)},
        {"map with index-like keys", json{{"10", 1}, {"9", 2}, {"a", 3}}, R::same, W::sameValue,
         "JavaScript puts index-like keys first, in numeric order"},
        {"room message",
         {{"type", "peer-list"},
          {"peers", json::array({json{{"id", "lmveltor-abc"},
                                      {"meta", {{"plugin", true}, {"listen", false}}}}})},
          {"numbers", json::array({1, -1, 1.5, nullptr, 70000})}}},
        {"nested to the limit", nested(BinaryPack::maxDepth)},
    };
    uint32_t counter = 1;
    // A real frame from the splitter, so the library is also tried on the layout it has to
    // reassemble.
    cases.push_back({"chunk frame", decoded(BinaryPack::encodeChunked(binary(40000), counter)[0])});
    return cases;
}

// Read-only forms, which neither side writes: both must read them alike.
struct SharedReadCase
{
    const char* hex;
    json value;
};

// For instance, cf with 2^32 is valid to read, but our encoder writes that number with d3.
const SharedReadCase sharedReadCases[] = {
    {"c1", nullptr},
    {"ca3fc00000", 1.5},
    {"cac0490fdb", static_cast<double>(-3.14159274101257324f)},
    {"cf0000000100000000", 4294967296u},
};

// Sends one JSON request per line to a Node script and returns its replies in the same order. On
// failure it records the reason and returns an empty list.
std::vector<json> runReference(const std::vector<json>& requests)
{
    const std::string tools = LUMBRANE_TOOLS_DIR;
    // A missing library fails the test and does not skip it, so the comparison cannot drop out
    // unnoticed.
    if (!std::filesystem::exists(tools + "/node_modules/peerjs-js-binarypack/package.json"))
    {
        ADD_FAILURE() << "the reference library is missing: run scripts/setup.sh";
        return {};
    }
    std::string input;
    // dump() escapes line breaks inside strings, so each request stays on one line.
    for (const auto& request : requests)
        input += request.dump() + "\n";
    const auto result = lumbrane::test::runTool({"node", tools + "/binarypack-check.js"}, input,
                                                std::chrono::seconds(60));
    if (!result.started || result.timedOut || result.exitCode != 0)
    {
        ADD_FAILURE() << "node did not run the check (started " << result.started << ", timed out "
                      << result.timedOut << ", exit " << result.exitCode << "): " << result.err;
        return {};
    }
    std::vector<json> replies;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);)
        replies.push_back(json::parse(line));
    // Replies have no id and are matched by position, so a different number makes them useless;
    // the caller stops in that case.
    EXPECT_EQ(replies.size(), requests.size());
    return replies;
}

TEST(BinaryPackReference, AgreesWithThePeerJsLibraryBothWays)
{
    const auto cases = referenceCases();
    std::vector<json> requests;
    for (const auto& c : cases)
    {
        // Two requests per case: the library reads our bytes, then writes the same value itself.
        // Their replies are found at 2i and 2i + 1, and those for the read-only forms follow after
        // all the cases.
        requests.push_back({{"op", "unpack"}, {"hex", toHex(encoded(c.value))}});
        requests.push_back({{"op", "pack"}, {"value", tagged(c.value)}});
    }
    for (const auto& c : sharedReadCases)
        requests.push_back({{"op", "unpack"}, {"hex", c.hex}});
    const auto replies = runReference(requests);
    if (replies.size() != requests.size())
        return;

    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + (*c.why ? std::string(" (") + c.why + ")" : ""));
        const json& read = replies[2 * i];
        // A reply without a value, such as a refusal, counts as a wrong reading.
        const bool readSame = read.contains("value") && sameInJs(c.value, read["value"]);
        EXPECT_EQ(readSame, c.read == TheirRead::same)
            << "their reading: " << read.dump().substr(0, 120);

        const json& written = replies[2 * i + 1];
        const std::string ours = toHex(encoded(c.value));
        bool writeSame = false;
        std::string theirs;
        if (written.contains("hex"))
        {
            theirs = written["hex"].get<std::string>();
            const Bytes bytes = fromHex(theirs);
            try
            {
                // Their bytes are read back with our decoder and compared as JavaScript would
                // compare them. Bytes that we cannot decode leave writeSame false.
                writeSame = sameInJs(decoded(bytes), tagged(c.value));
            }
            catch (const std::runtime_error&)
            {
            }
        }
        const auto shown =
            "ours " + ours.substr(0, 40) + ", theirs " + written.dump().substr(0, 80);
        switch (c.write)
        {
            case TheirWrite::sameBytes: EXPECT_TRUE(theirs == ours && writeSame) << shown; break;
            case TheirWrite::sameValue:
                // The bytes have to differ here; a case where they have become equal belongs under
                // sameBytes.
                EXPECT_TRUE(theirs != ours && writeSame) << shown;
                break;
            // Covers a refusal, bytes that cannot be decoded and bytes that give another value.
            case TheirWrite::wrong: EXPECT_FALSE(writeSame) << shown; break;
        }
    }
    for (size_t i = 0; i < std::size(sharedReadCases); ++i)
    {
        const auto& c = sharedReadCases[i];
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(decoded(fromHex(c.hex)), c.value);
        // Skips the two replies of each case above.
        const json& read = replies[2 * cases.size() + i];
        EXPECT_TRUE(read.contains("value") && sameInJs(c.value, read["value"])) << read.dump();
    }
}

}  // namespace
