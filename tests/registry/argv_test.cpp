// Splitting argument text into a vector, and copying a vector into one block.
#include "fixture.h"

namespace regtest {
namespace {

// Joins the numbers 1 to n with single spaces and none at either end, so tokens(3) is "1 2 3" and
// tokens(0) is empty.
std::string tokens(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i > 1 ? " " : "") + std::to_string(i);
    return s;
}

TEST_F(RegistryTest, SplitArgumentText) {
    struct Case {
        std::string input;
        int32_t result, argc;
        const char *last;  // the last token stored, or null
    };
    // An empty token, from a leading, doubled or trailing space, ends the split with TP_ERR_ARGS,
    // but the tokens before it stay stored and counted: "1  2" leaves argc at 1. With 16 slots, 15
    // tokens succeed, while the 16th is stored and still gives TP_ERR_ARGFULL.
    const Case cases[] = {
        {"", 0, 0, nullptr},
        {"1 2", 0, 2, "2"},
        {"abc", 0, 1, "abc"},
        {"1  2", TP_ERR_ARGS, 1, "1"},
        {" 1", TP_ERR_ARGS, 0, nullptr},
        {"1 ", TP_ERR_ARGS, 1, "1"},
        {tokens(15), 0, 15, "15"},
        {tokens(16), TP_ERR_ARGFULL, 16, "16"},
        {tokens(17), TP_ERR_ARGFULL, 16, "16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("'" + c.input + "'");
        // The split writes terminators into its input, so each case gets a writable copy.
        std::vector<char> buf(c.input.begin(), c.input.end());
        buf.push_back('\0');
        char *argv[16];
        int32_t argc = -1;
        EXPECT_EQ(tp_argvbuf_to_argv(&argc, argv, 16, buf.data()), c.result);
        EXPECT_EQ(argc, c.argc);
        // A null last goes with argc 0, where argv[argc - 1] would lie before the array.
        if (c.last != nullptr) {
            EXPECT_STREQ(argv[argc - 1], c.last);
        }
        // argv starts uninitialised, so these nulls come from the call; with 16 tokens no slot is
        // left for one.
        for (int i = argc; i < 16; ++i) EXPECT_EQ(argv[i], nullptr);
    }
}

TEST_F(RegistryTest, SplitStopsAtTheMaximumLeavingTheRestInPlace) {
    std::string in = tokens(17);
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    char *argv[16];
    int32_t argc = 0;
    ASSERT_EQ(tp_argvbuf_to_argv(&argc, argv, 16, buf.data()), TP_ERR_ARGFULL);
    // "16" and its terminator take three bytes, so the untouched rest starts at offset 3.
    EXPECT_STREQ(argv[15] + 3, "17") << "the 17th token follows the 16th, unsplit";
}

TEST_F(RegistryTest, SplitRefusesMissingArguments) {
    char in[] = "a";
    char *argv[2];
    // Starts nonzero to show that a refused call still clears the count.
    int32_t argc = 5;
    EXPECT_EQ(tp_argvbuf_to_argv(&argc, argv, 0, in), TP_ERR_ARGS);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(tp_argvbuf_to_argv(&argc, nullptr, 2, in), TP_ERR_ARGS);
    EXPECT_EQ(tp_argvbuf_to_argv(&argc, argv, 2, nullptr), TP_ERR_ARGS);
    EXPECT_EQ(tp_argvbuf_to_argv(nullptr, argv, 2, in), TP_ERR_ARGS);
    EXPECT_EQ(asserts(), std::vector<std::string>(4, "argcp && argv && maxargv && input"));
}

TEST_F(RegistryTest, AllocArgvLayout) {
    char ab[] = "ab", c[] = "c";
    char *in[] = {ab, c};
    char **out = in;  // overwritten on every path
    const uint32_t size = tp_alloc_argv(2, in, &out);
    // Two pointers and a closing null, then "ab" and "c" with their terminators, 3 + 2 bytes.
    ASSERT_EQ(size, 3 * sizeof(char *) + 5);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(tp_root.tpr_nblocks, 1);
    EXPECT_EQ(tp_root.tpr_nbytes, static_cast<int32_t>(size));
    EXPECT_STREQ(out[0], "ab");
    EXPECT_STREQ(out[1], "c");
    EXPECT_EQ(out[2], nullptr);
    const char *base = reinterpret_cast<const char *>(out);
    EXPECT_EQ(out[0], base + 3 * sizeof(char *)) << "texts follow the array";
    EXPECT_EQ(out[1], out[0] + 3);
    EXPECT_NE(out[0], ab) << "texts are copied";
    tp_mfree(out, size, TP_MKIND_ARGV);
}

TEST_F(RegistryTest, AllocArgvEmptyAndOutOfMemory) {
    char x[] = "x";
    char *in[] = {x};
    char **out = in;
    EXPECT_EQ(tp_alloc_argv(0, in, &out), 0u);
    EXPECT_EQ(out, nullptr);
    ruved::detail::set_alloc_fail_after(0);
    // Set again, since the call before left it null and would hide a missing write.
    out = in;
    EXPECT_EQ(tp_alloc_argv(1, in, &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(tp_root.tpr_nblocks, 0);
    EXPECT_EQ(tp_alloc_argv(1, in, nullptr), 0u);
    // The failed allocation reports the first and the null result pointer the second; a count of 0
    // reports nothing.
    const std::vector<std::string> want = {"myargv", "pmyargv"};
    EXPECT_EQ(asserts(), want);
}

}  // namespace
}  // namespace regtest
